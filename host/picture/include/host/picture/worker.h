// Starting the named worker threads of the picture path as results: a thread that cannot be
// started is an error for the starter to report, never an exception.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/thread.h"

namespace varopane::host {

varo::Result<varo::NamedThread> start_thread(std::string name, std::function<void()> body);

}  // namespace varopane::host