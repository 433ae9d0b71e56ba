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
  // Comments and empty lines are skipped; a value may hold '='; a carriage
  // return before the newline is dropped; the last value of a key wins,
  // under either of its names.
  const agent_options options = read(
      "# the fencer's\n\nnodename=node1\naction=off\r\nport=n1\n"
      "plug=n2\npasswd=a=b\npassword_script\n");
  EXPECT_EQ(requested(options), action::off);
  EXPECT_EQ(options.plug.view(), "n2");
  EXPECT_EQ(options.password.view(), "a=b");
  // A key without '=' is given, empty.
  EXPECT_TRUE(options.password_script.given);
  EXPECT_EQ(options.password_script.view(), "");
  EXPECT_FALSE(check_options(options).found());
  EXPECT_EQ(options.unknown_count, 0u);  // nodename is the fencer's own
}

// As fence agents read them: blanks around the key and the value and one
// pair of quotes around the value are not part of them, and '-' and '_'
// are alike in a key.
TEST(agent_options, fencer_lines_as_fence_agents_read_them) {
  const struct {
    const char* line;
    const char* plug;
  } cases[] = {
      {"plug=n1", "n1"},
      {"  plug = n1 \t", "n1"},
      {"\tplug=\"n1\"", "n1"},
      {"plug='n 1'", "n 1"},
      {"plug=\"n1'", "\"n1'"},        // no pair
      {"plug=\"\"n1\"\"", "\"n1\""},  // one pair only
      {"plug=\"", "\""},
      {"plug= \" n1 \" ", " n1 "},  // blanks inside the quotes stay
      {"port=n1", "n1"},
  };
  for (const auto& c : cases) {
    const agent_options options = read(std::string(c.line) + "\n");
    EXPECT_EQ(options.plug.view(), c.plug) << c.line;
  }
  const agent_options options =
      read("login-timeout=3\npassword-script=cat f\nnodeid=2\n");
  EXPECT_EQ(login_timeout_ms(options), 3000u);
  EXPECT_EQ(options.password_script.view(), "cat f");
  EXPECT_EQ(options.unknown_count, 0u);
}

// A key that is no option is kept by name, for a warning, and changes
// nothing; more of them than there is room for are counted as more.
TEST(agent_options, unknown_keys_are_kept_by_name) {
  // The names point into the text read.
  const std::string text =
      "plug=n1\nplugg=n2\nsecret_thing=hunter2\npassword=p\n";
  agent_options options;
  read_option_lines(options, text);
  ASSERT_EQ(options.unknown_count, 2u);
  EXPECT_EQ(options.unknown[0], "plugg");
  EXPECT_EQ(options.unknown[1], "secret_thing");
  EXPECT_EQ(options.plug.view(), "n1");
  EXPECT_FALSE(options.more_unknown);
  std::string many;
  for (std::size_t i = 0; i <= max_unknown_keys; ++i) {
    many += "x" + std::to_string(i) + "=1\n";
  }
  EXPECT_TRUE(read(many).more_unknown);
}

static_assert(key_shaped("password_script") && key_shaped("login-timeout"));
static_assert(!key_shaped("") && !key_shaped("pass word") &&
              !key_shaped("pass:word"));

// A line that is not key=value, or whose key does not look like one, may be
// a password that lost its '=': counted, and never kept to be shown. A bare
// word that names an option is that option.
TEST(agent_options, shapeless_lines_are_counted_never_kept) {
  const struct {
    std::string text;
    std::size_t shapeless;
    std::size_t unknown;
  } cases[] = {
      {"password S3cretPW\n", 1, 0},
      {"password:S3cretPW\n", 1, 0},
      {"S3cretPW\n", 1, 0},
      {"pass word=S3cretPW\n", 1, 0},
      {std::string(max_key_length + 1, 'k') + "=1\n", 1, 0},
      {std::string(max_key_length, 'k') + "=1\n", 0, 1},
      {"verbose\nnodename\n", 0, 0},
      {"Odd-Key_9=1\n", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const agent_options options = read(c.text);
    EXPECT_EQ(options.shapeless_lines, c.shapeless);
    EXPECT_EQ(options.unknown_count, c.unknown);
    EXPECT_FALSE(options.password.given);
  }
  EXPECT_TRUE(is_verbose(read("verbose\n")));
}

TEST(agent_options, flags_on_standard_input) {
  const struct {
    const char* text;
    bool verbose, quiet;
    const char* problem;
  } cases[] = {
      {"verbose\n", true, false, ""},
      {"verbose=1\nquiet=yes\n", true, true, ""},
      {"verbose=ON\nquiet=False\n", true, false, ""},
      {"verbose=0\n", false, false, ""},
      {"verbose=maybe\n", false, false, "verbose"},
      {"quiet=2\n", false, false, "quiet"},
      {"debug_file=\n", false, false, "debug_file"},
      {"socket=\n", false, false, "socket"},
      {"socket=tmp/psu1.socket\n", false, false, "socket"},
      {"socket=/tmp/psu1.socket\n", false, false, ""},
  };
  for (const auto& c : cases) {
    const agent_options options =
        read(std::string("action=metadata\n") + c.text);
    EXPECT_EQ(is_verbose(options), c.verbose) << c.text;
    EXPECT_EQ(is_quiet(options), c.quiet) << c.text;
    EXPECT_EQ(check_options(options).option, c.problem) << c.text;
  }
  EXPECT_EQ(read("debug=/tmp/x\n").debug_file.view(), "/tmp/x");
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
  EXPECT_EQ(login_timeout_ms(
                read(base + "plug=n\nlogin_timeout=abc\nlogin_timeout=2.5\n")),
            2500u);
}

}  // namespace
}  // namespace device::agent
