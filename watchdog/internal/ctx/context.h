#pragma once
// The cancellation context handed down every call of the watchdog is the platform's.

#include "runtime/context.h"

namespace watchdog {

using tolvane::rt::Context;
using tolvane::rt::ContextPtr;

}  // namespace watchdog
