// The numbers that the manual pages and the README state are the wire's:
// a page that says another limit than the programs keep is caught here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "common/wire.h"

namespace device {
namespace {

std::string text_of(const std::string& name) {
  std::ifstream file(std::string(SOURCE_DIR) + "/" + name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct stated {
  const char* file;
  std::string words;
};

TEST(pages, state_the_wires_limits) {
  const std::string password = "1 to " + std::to_string(max_password_length) +
                               " printable ASCII characters";
  const std::string plug =
      "1 to " + std::to_string(max_plug_length) + " printable ASCII characters";
  const std::string message = std::to_string(chunk_size) + " bytes";
  for (const stated& s : {
           stated{"man/fencing-device.1", password},
           stated{"man/fencing-device.1", "at most " + message},
           stated{"man/fencing-device-client.1", "at most " + message},
           stated{"man/fencing-device-client.1", "up to " + message},
           stated{"man/fence_sockdev.8", plug},
           stated{"docs/device.md", password},
       }) {
    const std::string text = text_of(s.file);
    ASSERT_FALSE(text.empty()) << s.file;
    EXPECT_NE(text.find(s.words), std::string::npos)
        << s.file << " does not say \"" << s.words << "\"";
  }
}

// groff writes a '-' of a command line as "\\-".
std::string in_groff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-') out += '\\';
    out += c;
  }
  return out;
}

// The agent's page names every option of its table: its key and old key
// in bold, its long flag and its letter.
TEST(pages, the_agents_page_lists_every_option_of_its_table) {
  const std::string page = text_of("man/fence_sockdev.8");
  ASSERT_FALSE(page.empty());
  for (const agent::option_entry& entry : agent::option_table) {
    std::vector<std::string> names = {".BR " + std::string(entry.key),
                                      "\\-\\-" + in_groff(entry.flag)};
    if (!entry.old_key.empty()) {
      names.push_back("old name \" " + std::string(entry.old_key));
    }
    if (entry.letter != 0)
      names.push_back("\\-" + std::string(1, entry.letter));
    for (const std::string& name : names) {
      EXPECT_NE(page.find(name), std::string::npos)
          << "man/fence_sockdev.8 does not name " << name;
    }
  }
}

}  // namespace
}  // namespace device
