// The fence agent's reading of its options: the fencer's key=value lines and
// the login_timeout values, without a device.
#include <gtest/gtest.h>

#include <string>

#include "agent/options.h"

namespace device::agent {
namespace {

static_assert(parse_timeout_ms("5") == 5000);
static_assert(parse_timeout_ms("0.25") == 250);

TEST(agent_options, login_timeout_values) {
  const struct {
    const char* text;
    unsigned ms;
  } cases[] = {
      {"5", 5000},      {"2.5", 2500},   {"0.001", 1},  {"3600", 3600000},
      {"1.2345", 1234}, {"0", 0},        {"0.0001", 0}, {"3601", 0},
      {"", 0},          {"5s", 0},       {".5", 0},     {"5.", 0},
      {"-1", 0},        {"99999999", 0}, {"1.2.3", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_timeout_ms(c.text), c.ms) << '"' << c.text << '"';
  }
}

agent_options read(const std::string& text) {
  agent_options options;
  read_option_lines(options, text);
  return options;
}

TEST(agent_options, fencer_lines) {
  // Comments, empty lines and unknown keys are skipped; a value may hold
  // '='; a carriage return before the newline is dropped; the last value of
  // a key wins, under either of its names.
  const agent_options options = read(
      "# the fencer's\n\nnodename=node1\naction=off\r\nport=n1\n"
      "plug=n2\npasswd=a=b\n password=ignored\npassword_script\n");
  EXPECT_EQ(options.requested(), action::off);
  EXPECT_EQ(options.plug.view(), "n2");
  EXPECT_EQ(options.password.view(), "a=b");
  // A key without '=' is given, empty.
  EXPECT_TRUE(options.password_script.given);
  EXPECT_EQ(options.password_script.view(), "");
  EXPECT_FALSE(check_options(options).found());
}

TEST(agent_options, checks_per_action) {
  const struct {
    const char* text;
    const char* option;  // "" when the options serve the action
  } cases[] = {
      {"action=metadata\n", ""},
      {"action=monitor\npassword=p\n", ""},
      {"plug=n\npassword_script=cat f\n", ""},  // reboot by default
      {"action=monitor\n", "password"},
      {"action=off\npassword=p\n", "plug"},
      {"action=on\nplug=\npassword=p\n", "plug"},
      {"action=off\nplug=n\npassword=\n", "password"},
      {"action=off\nplug=n\npassword=tab\there\n", "password"},
      {"action=status\npassword=p\n", "action"},
      {"action=list\npassword=p\n", "action"},
      {"action=reboot-now\npassword=p\n", "action"},
      {"action=monitor\npassword=p\nlogin_timeout=never\n", "login_timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_options(read(c.text)).option, c.option) << c.text;
  }
  agent_options too_long;
  set_option(too_long, "plug", std::string(max_plug_length + 1, 'n'));
  EXPECT_EQ(check_options(too_long).option, "plug");
  EXPECT_EQ(check_options(too_long).text, "too long");
}

// Values are judged once all are read: a bad value that a later one of the
// same key replaces is no problem, and a good one replaced by a bad one is.
TEST(agent_options, the_last_value_is_judged) {
  const std::string base = "action=off\npassword=p\n";
  const std::string long_plug = "plug=" + std::string(2000, 'n') + "\n";
  const struct {
    std::string text;
    const char* option;
  } cases[] = {
      {base + long_plug + "plug=ok\n", ""},
      {base + "plug=ok\n" + long_plug, "plug"},
      {base + "plug=n\nlogin_timeout=abc\nlogin_timeout=5\n", ""},
      {base + "plug=n\nlogin_timeout=5\nlogin_timeout=abc\n", "login_timeout"},
      {base + "plug=n\naction=" + std::string(40, 'x') + "\naction=on\n", ""},
      {"plug=n\npassword=" + std::string(1015, 'p') + "\npassword=p\n", ""},
  };
  for (const auto& c : cases) {
    const agent_options options = read(c.text);
    EXPECT_EQ(check_options(options).option, c.option) << c.text.size();
  }
  EXPECT_EQ(read(base + "plug=n\nlogin_timeout=abc\nlogin_timeout=2.5\n")
                .login_timeout_ms(),
            2500u);
}

}  // namespace
}  // namespace device::agent
