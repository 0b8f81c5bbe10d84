// The queues the message client hands values on: base's bounded channel under the SDK's names.
#pragma once

#include "base/channel.h"

namespace corvane::message {

using base::Channel;
using base::Receiver;
using base::SendResult;

}  // namespace corvane::message
