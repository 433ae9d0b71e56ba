// What the trace shows of a message, with the device password masked, and
// which device passwords the server takes from its setting.
#include <gtest/gtest.h>

#include <string>

#include "server/settings.h"
#include "server/trace.h"
#include "tests/support/case_name.h"

namespace device {
namespace {

using device_test::case_name;

// Each case is named by its place and the start of its message or value.
constexpr auto named_by_message = [](const auto& info) {
  return case_name(info.index, info.param.message);
};

using namespace std::string_literals;

struct traced_case {
  std::string message;
  std::string shown;
};

void PrintTo(const traced_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.message) << " shows "
      << testing::PrintToString(c.shown);
}

class tracing : public testing::TestWithParam<traced_case> {};

TEST_P(tracing, shows_what_the_trace_may_show) {
  const auto& c = GetParam();
  const message_bytes message{c.message.data(), c.message.size()};
  EXPECT_EQ(traced_text(message, classify(message, "s3cret pass")), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    messages, tracing,
    testing::Values(
        traced_case{"STATUS:\n", "STATUS:\n"},
        // The two keywords that carry the password show the keyword alone,
        // whatever follows and whether or not it is right.
        traced_case{"REGISTER:s3cret pass\n", "REGISTER:"},
        traced_case{"PASSWORD:s3cret pass\nON:\n", "PASSWORD:"},
        traced_case{"PASSWORD:", "PASSWORD:"},
        // Only the exact keyword hides: lower case and a near miss are shown.
        traced_case{"register:x\n", "register:x\n"},
        traced_case{"REGISTER x\n", "REGISTER x\n"},
        // Text stops at the first NUL; a leading NUL shows nothing.
        traced_case{"ON:"s + "\0"s + "hidden"s, "ON:"},
        traced_case{"\0STATUS:"s, ""},
        // A "%" is a plain character.
        traced_case{"%s%n%x\n", "%s%n%x\n"},
        traced_case{std::string(1024, 'x'), std::string(1024, 'x')}),
    named_by_message);

// The text between the quotes of a message's line, as the server writes it.
std::string shown_under(const std::string& message,
                        const std::string& password) {
  std::string shown;
  const message_bytes bytes{message.data(), message.size()};
  for_each_traced_piece(bytes, classify(bytes, password), password,
                        [&shown](std::string_view piece) { shown += piece; });
  return shown;
}

struct masking_case {
  std::string password;
  std::string message;
  std::string shown;
};

void PrintTo(const masking_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.message) << " under password "
      << testing::PrintToString(c.password) << " shows "
      << testing::PrintToString(c.shown);
}

class masking : public testing::TestWithParam<masking_case> {};

TEST_P(masking, replaces_each_copy_of_the_password) {
  const auto& c = GetParam();
  EXPECT_EQ(shown_under(c.message, c.password), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    messages, masking,
    testing::Values(
        // A near-miss of a keyword is shown, its password masked.
        masking_case{"s3cret pass", "register:s3cret pass\n",
                     "register:********\n"},
        masking_case{"s3cret pass", "s3cret pass", "********"},
        // Every copy, each replaced whole, whatever the password's length.
        masking_case{"pw", "ON:pw pw\npw", "ON:******** ********\n********"},
        masking_case{"a", "aaa", "************************"},
        // From the left, going on after each copy: "aaa" holds one whole
        // copy of "aa", then a lone "a".
        masking_case{"aa", "aaa", "********a"},
        masking_case{"abab", "abababab", "****************"},
        // A keyword alone stays as it is, even where the password is in it.
        masking_case{"REG", "REGISTER:REG\n", "REGISTER:"},
        // Nothing after the first NUL is shown, so nothing there is masked,
        // and a copy cut by the NUL is no copy.
        masking_case{"pw", "ON:\0pw"s, "ON:"},
        masking_case{"pw", "ON:p\0w"s, "ON:p"},
        masking_case{"pw", "STATUS:p w\n", "STATUS:p w\n"}),
    named_by_message);

struct setting_case {
  std::string value;
  bool valid;
};

void PrintTo(const setting_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.value) << (c.valid ? " valid" : " invalid");
}

constexpr auto named_by_value = [](const auto& info) {
  return case_name(info.index, (info.param.valid ? "valid_" : "invalid_") +
                                   info.param.value);
};

class device_password_setting : public testing::TestWithParam<setting_case> {};

TEST_P(device_password_setting, takes_printable_ascii_that_fits) {
  EXPECT_EQ(valid_device_password(GetParam().value), GetParam().valid)
      << testing::PrintToString(GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    values, device_password_setting,
    testing::Values(
        setting_case{"s3cret pass", true}, setting_case{" ", true},
        setting_case{"~", true}, setting_case{std::string(1014, 'p'), true},
        setting_case{std::string(1015, 'p'), false}, setting_case{"", false},
        setting_case{"tab\there", false}, setting_case{"new\nline", false},
        setting_case{"del\x7f", false}, setting_case{"caf\xc3\xa9", false}),
    named_by_value);

}  // namespace
}  // namespace device
