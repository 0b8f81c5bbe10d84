// The web UI's page components: the frame, the error page, the status components, the dashboard
// with its sections, and the system logs page. Each takes its values and returns a Component;
// none reads a service or keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/webui/html.h"

namespace corvane::webui::templates {

// Links the Parts leave to us.
inline constexpr std::string_view kDocumentationURL = "https://docs.corvane.io/";
inline constexpr std::string_view kContactURL = "https://corvane.io/contact";

// --- Frame (layout) ---

// The HTML document around `child`, titled `title`, with the stylesheet and the footer.
Component Layout(std::string title, Component child);
// A link with a left chevron, used as "/" "Back to main page".
Component BackButton(std::string href, std::string label);

// --- Error page (error_page) ---

Component ErrorPage(std::string message);

// --- Status components (components) ---

Component SectionHeader(std::string title);
// The value, or `fallback` when the value is the empty text.
Component StatusCard(std::string label, std::string value, std::string fallback);
// Four bars lit from 25, 50, 75 and 90, then "<signal>%".
Component SignalStrengthIndicator(int signal);
// A dot in the primary colour when on, the muted one when off, then the label.
Component NetworkStatusIndicator(bool on, std::string label);
// The number of lit bars for a signal.
int LitBars(int signal);

// --- Cellular status and device information (cellular_status, device_info) ---

struct CellularStatus {
  bool Available = false;
  bool Connected = false;
  std::string APN;
  std::string IPAddress;
  int SignalStrength = 0;
  std::string Technology;
  std::string Operator;
  bool InternetConnected = false;
  std::string InternetError;
  std::string SignalQuality;
  std::string IMEI;
  std::string NetworkMode;
  std::string RegistrationStatus;
  bool IsInternetProvider = false;
  std::string SIMStatus;
  std::string ModemState;
};

std::string cellularCardClasses(bool required);
Component CellularStatusDetails(std::optional<CellularStatus> cellular);
Component DeviceInfoSection(std::string version, bool bound, std::optional<CellularStatus> cellular,
                            std::string connection_type);
Component displayInternetConnection(std::string connection_type);
Component displaySIMStatus(std::string sim_status);
Component displayModemState(std::string modem_state);

// --- Dashboard (main_page) ---

struct MAVLinkStatus {
  bool Connected = true;
  std::string ConnectionType;
  std::string Port;
};

struct CameraInfo {
  std::string Name;
  std::string Type;
  std::string DevicePath;
  std::string Resolution;
  std::string Status;  // "active" or "inactive"
};

Component MainPage(bool bound, std::string connection_type, std::optional<CellularStatus> cellular,
                   std::string version, std::vector<CameraInfo> cameras,
                   std::optional<MAVLinkStatus> mavlink);
Component CellularConnectionCard(bool required);
// Trusted markup only: the help section's own literals.
Component InfoBox(std::string icon_markup, std::string content_markup);

// --- System logs (system_logs) ---

struct LogEntry {
  std::string Time;
  std::string Level;
  std::string Message;
};

Component SystemLogsPage(std::string lines, std::string level, std::vector<LogEntry> rows);

// --- Forms (forms) ---
// A neutral "Cancel" link to `cancel_href` and a primary submit button, equally wide.
Component FormActions(std::string cancel_href, std::string submit_label);
// The pages' toast function `showToast(text, type)`: texts as plain text, shown for `visible_ms`.
std::string ToastScript(int visible_ms);

// --- Device binding (login_page, connectivity_error, unbind_success) ---
Component LoginPageWithCode(std::string user_code, std::string device_name, std::string network,
                            std::string link);
// The first modem as the connectivity error page shows it; empty unless a modem was read.
struct ModemStatus {
  bool Available = false;
  std::string State;
  std::string FailedReason;
  std::string Operator;
  std::string Technology;
  int Signal = 0;
};
// `retry_in_seconds` above 0: when the device asks the account service again.
Component ConnectivityErrorPage(ModemStatus modem, int retry_in_seconds = 0);
Component UnbindSuccessPage();

// --- Wi-Fi set-up (wifi_connect_page, wifi_unavailable_page, wifi_instruction_page) ---
// `error`, when not empty, is shown above the fields as the form's error (a failed join's message).
Component WifiConnectPage(std::vector<std::string> ssids, std::string error = {});
// A scanned network's name is bytes. The form value that chooses it is the name itself when that is
// text (UTF-8 without NUL) not beginning with kSSIDBytesPrefix, and otherwise that prefix followed by
// the name's bytes in hexadecimal, so that a choice names the exact bytes.
inline constexpr std::string_view kSSIDBytesPrefix = "__ssid_bytes__:";
std::string SSIDChoice(std::string_view ssid);
// The name a form value chooses: the bytes of an encoded value, any other value unchanged.
std::string SSIDFromChoice(std::string_view value);
// The name as a choice shows it: bytes that are not text (and NUL) as "\xNN".
std::string SSIDLabel(std::string_view ssid);
Component WiFiUnavailablePage();
Component WiFiInstructionPage(std::string ssid, std::string address);

// --- Cellular set-up (cellular_configure_page) ---
// What the form is prefilled with; never a password or a PIN.
struct CellularPrefill {
  std::string APN;
  std::string Username;
  bool AutoConnect = true;
};
Component CellularConfigurePage(std::optional<CellularPrefill> prefill);

}  // namespace corvane::webui::templates
