// X has no secure attention sequence that a program may raise: the library is never there.
#include "platform/system/desktop.h"

namespace varoplatform {

namespace {
class NoSasLibrary final : public SasLibrary {
 public:
  varo::Status load() override { return varo::fail("an X session has no secure attention sequence"); }
  varo::Result<std::function<void(bool)>> entry() override { return varo::fail("no library is loaded"); }
};
}  // namespace

std::shared_ptr<SasLibrary> system_sas_library() { return std::make_shared<NoSasLibrary>(); }

}  // namespace varoplatform
