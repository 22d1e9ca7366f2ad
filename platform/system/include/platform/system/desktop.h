// The desktops of the console: which one receives input (the normal one, the lock screen's,
// the secure one), attaching a thread to it, and the secure attention sequence (Ctrl+Alt+Del
// that only the system may raise). An X session has a single desktop and no such sequence: a
// Linux host makes none of these calls, and the simulated console stands for a service host,
// with a lock that switches desktops and a sequence that shows the secure one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace varoplatform {

using DesktopHandle = uint64_t;

class DesktopService {
 public:
  virtual ~DesktopService() = default;
  // Opens the desktop that receives input now; an error with the system's reason.
  virtual varo::Result<DesktopHandle> open_input_desktop() = 0;
  // The desktop's name; none when it cannot be read.
  virtual std::optional<std::string> name_of(DesktopHandle desktop) = 0;
  // The calling thread's desktop; none when it cannot be told.
  virtual std::optional<DesktopHandle> thread_desktop() = 0;
  // Attaches the calling thread to the desktop; an error with the system's reason.
  virtual varo::Status set_thread_desktop(DesktopHandle desktop) = 0;
  virtual void close_desktop(DesktopHandle desktop) = 0;
};

// The system library that raises the secure attention sequence.
class SasLibrary {
 public:
  virtual ~SasLibrary() = default;
  // Loads the library from the system folder only; an error with the system's reason.
  virtual varo::Status load() = 0;
  // The library's entry, called with whether the caller is a user program; an error when the
  // loaded library has none.
  virtual varo::Result<std::function<void(bool)>> entry() = 0;
};

// The library as this system has it: never on Linux.
std::shared_ptr<SasLibrary> system_sas_library();

// A console of desktops: "Default" receives input at first; lock() shows "Winlogon" until
// unlock(), the secure attention sequence shows it too. Each thread starts on its own home
// desktop (handle 1, "Default"). Locked: any thread may call.
class SimDesktops final : public DesktopService {
 public:
  SimDesktops();
  varo::Result<DesktopHandle> open_input_desktop() override;
  std::optional<std::string> name_of(DesktopHandle desktop) override;
  std::optional<DesktopHandle> thread_desktop() override;
  varo::Status set_thread_desktop(DesktopHandle desktop) override;
  void close_desktop(DesktopHandle desktop) override;

  // Scripting.
  void lock();
  void unlock();
  void show(const std::string& name);  // any desktop by name
  // The input desktop cannot be opened (with this reason) until called with none.
  void refuse_open(std::optional<std::string> why);
  // Threads of this name cannot be attached (they own windows on their desktop).
  void refuse_attach(const std::string& thread_name, std::string why);
  void refuse_name_reads(bool refuse);

  // What happened.
  std::string input_desktop() const;
  // The name of the desktop the calling thread (or the thread `id`) is attached to.
  std::string desktop_of(std::thread::id id) const;
  size_t open_handles() const;  // handles opened and not closed yet
  size_t opens() const;

 private:
  mutable std::mutex mu_;
  std::string input_ = "Default";
  std::optional<std::string> refuse_open_;
  std::map<std::string, std::string> refuse_attach_;
  bool refuse_names_ = false;
  DesktopHandle next_ = 2;
  std::map<DesktopHandle, std::string> open_;  // handle -> desktop name
  std::map<std::thread::id, DesktopHandle> attached_;
  std::map<std::thread::id, std::string> attached_name_;
  size_t opens_ = 0;
};

// A secure attention sequence library that may be missing or lack its entry; each call is
// counted and shows the secure desktop on `desktops` when given.
class SimSasLibrary final : public SasLibrary {
 public:
  enum class Shape { present, missing, no_entry };
  explicit SimSasLibrary(Shape shape, std::shared_ptr<SimDesktops> desktops = nullptr)
      : shape_(shape), desktops_(std::move(desktops)) {}
  varo::Status load() override;
  varo::Result<std::function<void(bool)>> entry() override;

  size_t loads() const;
  // The arguments of every call, in order.
  std::vector<bool> calls() const;

 private:
  const Shape shape_;
  std::shared_ptr<SimDesktops> desktops_;
  mutable std::mutex mu_;
  size_t loads_ = 0;
  std::vector<bool> calls_;
};

}  // namespace varoplatform
