#include "app/core/config/launch_options.h"

#include <unistd.h>

#include <string_view>

#include "platform/base/numbers.h"
#include "platform/base/strings.h"

namespace vorlane {

namespace {

using TextField = std::optional<std::string> LaunchOptions::*;

struct TextOption {
  std::string_view name;
  TextField field;
  // The environment variable that stands in when the command line lacks the option; empty for
  // options without one.
  std::string_view environmentVariable;
};

constexpr std::string_view kProxyVideoIDOption = "--proxy-video-id";

const TextOption kTextOptions[] = {
    {"--gateway-url", &LaunchOptions::gatewayURLOverride, {}},
    {"--gateway-email", &LaunchOptions::gatewayEmailOverride, {}},
    {"--google-client-id", &LaunchOptions::googleClientIDOverride, {}},
    {"--google-client-type", &LaunchOptions::googleClientTypeOverride, {}},
    {"--camera", &LaunchOptions::cameraOverride, {}},
    {"--mac-bridge-socket", &LaunchOptions::macBridgeSocketNoOp, {}},
    {"--demo-server", &LaunchOptions::demoServerOverride, "VORLANE_DEMO_SERVER"},
    {"--demo-pro-mode", &LaunchOptions::demoProModeOverride, "VORLANE_DEMO_PRO_MODE"},
    {"--demo-server-pin", &LaunchOptions::demoServerPinOverride, "VORLANE_DEMO_SERVER_PIN"},
    {"--demo-autostart", &LaunchOptions::demoAutostartOverride, "VORLANE_DEMO_AUTOSTART"},
    {"--demo-upload", &LaunchOptions::demoUploadOverride, "VORLANE_DEMO_UPLOAD"},
    {"--demo-upload-kbps", &LaunchOptions::demoUploadKbpsOverride, "VORLANE_DEMO_UPLOAD_KBPS"},
    {"--demo-pro-resolution", &LaunchOptions::demoProResolutionOverride,
     "VORLANE_DEMO_PRO_RESOLUTION"},
    {"--demo-pace", &LaunchOptions::demoPaceOverride, "VORLANE_DEMO_PACE"},
    {"--demo-server-prod", &LaunchOptions::demoServerProdOverride, "VORLANE_DEMO_SERVER_PROD"},
    {"--demo-server-dev", &LaunchOptions::demoServerDevOverride, "VORLANE_DEMO_SERVER_DEV"},
    {"--demo-env", &LaunchOptions::demoEnvOverride, "VORLANE_DEMO_ENV"},
};

const TextOption* findTextOption(std::string_view name) {
  for (const TextOption& option : kTextOptions) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

// Arguments and environment values are bytes in whatever encoding the terminal used. Values end
// up in the settings file, which is read only when it is UTF-8 as a whole: one stray byte saved
// there would cost the user every setting at the next start. So each byte that does not belong to
// a well-formed UTF-8 sequence becomes U+FFFD.
std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) {
    return std::string(text);
  }
  std::string repaired;
  repaired.reserve(text.size() + 8);
  for (size_t offset = 0; offset < text.size();) {
    const DecodedCodePoint decoded = decodeUtf8(text, offset);
    if (decoded.length == 0) {
      repaired += "\xEF\xBF\xBD";
      ++offset;
      continue;
    }
    repaired.append(text.substr(offset, decoded.length));
    offset += decoded.length;
  }
  return repaired;
}

}  // namespace

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments,
                                   const EnvironmentVariables& environment) {
  LaunchOptions options;
  if (!arguments.empty()) {
    options.programPath = arguments.front();
  }
  for (size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const TextOption* option = findTextOption(argument);
    const bool isProxyVideoID = argument == kProxyVideoIDOption;
    if (option == nullptr && !isProxyVideoID) {
      continue;
    }
    if (index + 1 >= arguments.size()) {
      break;
    }
    const std::string& value = arguments[++index];
    if (isProxyVideoID) {
      // A value that is not an integer clears an earlier one: the last occurrence decides.
      options.selectedProxyVideoIDOverride = parseInt64(value);
    } else {
      options.*(option->field) = validUtf8(value);
    }
  }
  for (const TextOption& option : kTextOptions) {
    if (option.environmentVariable.empty() || options.*(option.field)) {
      continue;
    }
    const auto found = environment.find(std::string(option.environmentVariable));
    if (found != environment.end()) {
      options.*(option.field) = validUtf8(found->second);
    }
  }
  return options;
}

LaunchOptions LaunchOptions::fromProcess(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int index = 0; index < argc; ++index) {
    arguments.emplace_back(argv[index] != nullptr ? argv[index] : "");
  }
  return parse(arguments, processEnvironment());
}

EnvironmentVariables processEnvironment() {
  EnvironmentVariables variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

}  // namespace vorlane
