// The version line. The version and build number are the build's constants; a build without
// a number is a developer's.
#include "update/version.h"

#include "update/build.h"

namespace varoupdate::feed {

std::string version_text_for(std::uint64_t build, const EnvLookup& env) {
  std::string text = "Varo Pane " + std::string(varoupdate::build::version()) + " (";
  text += build == 0 ? std::string("dev build") : "build " + std::to_string(build);
  text += ")";
  const std::optional<FeedSettings> settings = settings_from(build, "", env);
  if (settings && settings->channel == "dev") text += " dev channel";
  return text;
}

std::string version_text() {
  return version_text_for(varoupdate::build::number(), process_env);
}

}  // namespace varoupdate::feed
