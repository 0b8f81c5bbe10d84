// The pages' icons: fixed inline SVG markup, written with Html::Raw.
#pragma once

#include <string_view>

namespace corvane::webui::templates::icons {

#define CORVANE_ICON(name, body)                                                                       \
  inline constexpr std::string_view name =                                                             \
      "<svg class=\"icon\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "  \
      "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" " \
      "aria-hidden=\"true\">" body "</svg>"

CORVANE_ICON(kChevronLeft, "<path d=\"M15 18l-6-6 6-6\"/>");
CORVANE_ICON(kMonitor,
             "<rect x=\"2\" y=\"3\" width=\"20\" height=\"14\" rx=\"2\"/><path d=\"M8 21h8M12 17v4\"/>");
CORVANE_ICON(kSignIn,
             "<path d=\"M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4\"/><path d=\"M10 17l5-5-5-5M15 12H3\"/>");
CORVANE_ICON(kSignOut,
             "<path d=\"M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4\"/><path d=\"M16 17l5-5-5-5M21 12H9\"/>");
CORVANE_ICON(kCheck, "<path d=\"M20 6L9 17l-5-5\"/>");
CORVANE_ICON(kInfo, "<circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M12 16v-4M12 8h.01\"/>");
CORVANE_ICON(kGlobe,
             "<circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M2 12h20M12 2a15 15 0 0 1 0 20M12 2a15 15 0 0 "
             "0 0 20\"/>");
CORVANE_ICON(kChip,
             "<rect x=\"5\" y=\"5\" width=\"14\" height=\"14\" rx=\"2\"/><path d=\"M9 9h6v6H9zM9 2v3M15 "
             "2v3M9 19v3M15 19v3M2 9h3M2 15h3M19 9h3M19 15h3\"/>");
CORVANE_ICON(kWifi,
             "<path d=\"M5 12.55a11 11 0 0 1 14 0M1.42 9a16 16 0 0 1 21.16 0M8.53 16.11a6 6 0 0 1 6.95 0M12 "
             "20h.01\"/>");
CORVANE_ICON(kDocument,
             "<path d=\"M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z\"/><path d=\"M14 2v6h6M16 "
             "13H8M16 17H8M10 9H8\"/>");
CORVANE_ICON(kCamera,
             "<path d=\"M23 19a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4l2-3h6l2 3h4a2 2 0 0 1 2 "
             "2z\"/><circle cx=\"12\" cy=\"13\" r=\"4\"/>");
CORVANE_ICON(kWarning,
             "<path d=\"M10.29 3.86L1.82 18a2 2 0 0 0 1.71 3h16.94a2 2 0 0 0 1.71-3L13.71 3.86a2 2 0 0 "
             "0-3.42 0z\"/><path d=\"M12 9v4M12 17h.01\"/>");
CORVANE_ICON(kAlertCircle, "<circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M12 8v4M12 16h.01\"/>");
CORVANE_ICON(kCross, "<circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M15 9l-6 6M9 9l6 6\"/>");
CORVANE_ICON(kRefresh,
             "<path d=\"M23 4v6h-6M1 20v-6h6\"/><path d=\"M3.51 9a9 9 0 0 1 14.85-3.36L23 10M1 14l4.64 "
             "4.36A9 9 0 0 0 20.49 15\"/>");
CORVANE_ICON(kCopy,
             "<rect x=\"9\" y=\"9\" width=\"13\" height=\"13\" rx=\"2\"/><path d=\"M5 15H4a2 2 0 0 1-2-2V4a2 "
             "2 0 0 1 2-2h9a2 2 0 0 1 2 2v1\"/>");
CORVANE_ICON(kDownload, "<path d=\"M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3\"/>");

CORVANE_ICON(
    kEye, "<path d=\"M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/>");
CORVANE_ICON(
    kEyeOff,
    "<path d=\"M17.94 17.94A10 10 0 0 1 12 20C5 20 1 12 1 12a18 18 0 0 1 5.06-5.94M9.9 4.24A9 9 0 0 1 "
    "12 4c7 0 11 8 11 8a18 18 0 0 1-2.16 3.19M1 1l22 22\"/>");
CORVANE_ICON(kSpinner, "<path d=\"M21 12a9 9 0 1 1-6.22-8.56\"/>");

#undef CORVANE_ICON

}  // namespace corvane::webui::templates::icons
