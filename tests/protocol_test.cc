// The control protocol as a pure function: the whole transition table, the
// edge cases of judging a message, and the password check against a plain
// reference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/protocol.h"
#include "tests/support/case_name.h"
#include "tests/support/protocol_model.h"

namespace device {

// Found by gtest next to link_state itself.
void PrintTo(link_state state, std::ostream* os);

namespace {

using device_test::case_name;

constexpr std::string_view password = "s3cret pass";

constexpr message_bytes bytes(std::string_view text) {
  return {text.data(), text.size()};
}

// The table holds at compile time too.
static_assert(handle_message(link_state::unregistered,
                             bytes("REGISTER:s3cret pass\n"), password)
                  .next == link_state::registered);
static_assert(handle_message(link_state::unregistered,
                             bytes("PASSWORD:s3cret pass\n"), password)
                  .reply == reply_invalid);
static_assert(handle_message(link_state::authenticated, bytes("ON:"), password)
                  .reply == reply_ok);
static_assert(handle_message(link_state::authenticated,
                             bytes("REGISTER:s3cret pass\n"), password)
                  .next == link_state::registered);

const char* name_of(link_state state) {
  switch (state) {
    case link_state::unregistered:
      return "unregistered";
    case link_state::registered:
      return "registered";
    case link_state::authenticated:
      return "authenticated";
  }
  return "?";
}

// A message in a state; what it must get is the model's (one oracle for
// every test: tests/support/protocol_model.h).
struct judged {
  link_state from;
  std::string message;
};

// Failures print states and messages, never bytes of memory.
void PrintTo(const judged& c, std::ostream* os) {
  *os << name_of(c.from) << " + " << testing::PrintToString(c.message);
}

// A case is named by its place, its state and the start of its message.
constexpr auto judged_name = [](const auto& info) {
  return case_name(info.index, std::string(name_of(info.param.from)) + "_" +
                                   info.param.message);
};

class judging : public testing::TestWithParam<judged> {};

TEST_P(judging, gives_the_reply_and_next_state) {
  const judged& c = GetParam();
  const outcome got = handle_message(c.from, bytes(c.message), password);
  const device_test::modelled want =
      device_test::model(c.from, c.message, password);
  EXPECT_EQ(got.reply, device_test::modelled_reply(want));
  EXPECT_EQ(got.next, want.next) << name_of(got.next);
}

constexpr auto U = link_state::unregistered;
constexpr auto R = link_state::registered;
constexpr auto A = link_state::authenticated;
const std::string_view ok = reply_ok;
const std::string_view no = reply_invalid;

// Every row of the table in every state.
INSTANTIATE_TEST_SUITE_P(
    transition_table, judging,
    testing::Values(
        // "REGISTER:", then the device password and "\n"
        judged{U, "REGISTER:s3cret pass\n"},
        judged{R, "REGISTER:s3cret pass\n"},
        judged{A, "REGISTER:s3cret pass\n"},
        // "REGISTER:", then anything else
        judged{U, "REGISTER:wrong\n"}, judged{R, "REGISTER:wrong\n"},
        judged{A, "REGISTER:wrong\n"},
        // "PASSWORD:", then the device password and "\n"
        judged{U, "PASSWORD:s3cret pass\n"},
        judged{R, "PASSWORD:s3cret pass\n"},
        judged{A, "PASSWORD:s3cret pass\n"},
        // "PASSWORD:", then anything else
        judged{U, "PASSWORD:wrong\n"}, judged{R, "PASSWORD:wrong\n"},
        judged{A, "PASSWORD:wrong\n"},
        // "STATUS:", "ON:" or "OFF:"
        judged{U, "STATUS:\n"}, judged{R, "ON:\n"}, judged{A, "OFF:\n"},
        // no keyword
        judged{U, "HELLO\n"}, judged{R, "HELLO\n"}, judged{A, "HELLO\n"}),
    judged_name);

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    edge_cases, judging,
    testing::Values(
        // What the password check refuses, after either keyword.
        judged{U, "REGISTER:s3cret pass\r\n"},
        judged{A, "REGISTER:s3cret pass"}, judged{R, "REGISTER: s3cret pass\n"},
        judged{U, "REGISTER:S3cret pass\n"},
        judged{U, "REGISTER:s3cret pass!\n"},
        judged{U, "REGISTER:s3cret pas\n"}, judged{U, "REGISTER:"},
        judged{R, "PASSWORD:s3cret pass\r\n"},
        judged{R, "PASSWORD:s3cret pass"}, judged{R, "PASSWORD: s3cret pass\n"},
        judged{R, "PASSWORD:s3cret Pass\n"},
        judged{R, "PASSWORD:"s + "s3cret\0pass\n"s},
        // What follows the password's newline is ignored, further lines too:
        // a registration and a password in one read register only.
        judged{U, "REGISTER:s3cret pass\nPASSWORD:s3cret pass\n"},
        judged{R, "PASSWORD:s3cret pass\nanything"},
        // Keywords: case, colon, leading bytes, NUL inside.
        judged{A, "status:\n"}, judged{A, "STATUS\n"}, judged{A, " ON:\n"},
        judged{A, "\n"}, judged{A, "O"s + "\0"s + "F:\n"s},
        judged{U, "register:s3cret pass\n"},
        // Commands carry anything after the keyword, NUL and nothing alike.
        judged{A, "ON:"}, judged{A, "OFF:"s + "\0"s + "x"s},
        judged{A, "STATUS:whatever\nmore\n"},
        // A message of exactly chunk_size bytes is judged by its start.
        judged{A, "ON:" + std::string(1021, 'x')},
        judged{U, "REGISTER:s3cret pass\n" + std::string(1003, 'x')}),
    judged_name);

// Messages on one link in order, each with the reply it must get.
struct script {
  const char* name;
  std::vector<std::pair<std::string, std::string_view>> steps;
};

void PrintTo(const script& s, std::ostream* os) { *os << s.name; }

constexpr auto script_name = [](const auto& info) {
  return case_name(info.index, info.param.name);
};

class scripted : public testing::TestWithParam<script> {};

TEST_P(scripted, replies_in_order) {
  link_state state = link_state::unregistered;
  for (const auto& [message, reply] : GetParam().steps) {
    const outcome got = handle_message(state, bytes(message), password);
    EXPECT_EQ(got.reply, reply) << "for " << testing::PrintToString(message);
    state = got.next;
  }
}

const std::string reg = "REGISTER:s3cret pass\n";
const std::string pass = "PASSWORD:s3cret pass\n";

INSTANTIATE_TEST_SUITE_P(
    sequences, scripted,
    testing::Values(
        script{"registering_again_needs_the_password_again",
               {{reg, ok},
                {pass, ok},
                {reg, ok},
                {"ON:\n", no},
                {pass, ok},
                {"ON:\n", ok}}},
        script{
            "a_wrong_registration_changes_nothing",
            {{reg, ok}, {pass, ok}, {"REGISTER:nope\n", no}, {"OFF:\n", ok}}},
        script{"refusals_are_not_counted",
               {{reg, ok},
                {"PASSWORD:a\n", no},
                {"PASSWORD:b\n", no},
                {"PASSWORD:c\n", no},
                {pass, ok}}},
        script{"registering_twice_stays_registered",
               {{reg, ok}, {reg, ok}, {"STATUS:\n", no}}},
        script{"a_short_message_is_judged_alone",
               {{reg, ok}, {"REGISTER:", no}, {pass, ok}}}),
    script_name);

// The password check as a plain byte-by-byte reading of the rule, to hold the
// constant-time loop to.
bool reference_check(const std::string& message, std::string_view expected) {
  const std::string wanted = std::string(expected) + "\n";
  if (message.size() < password_offset + wanted.size()) return false;
  return std::memcmp(message.data() + password_offset, wanted.data(),
                     wanted.size()) == 0;
}

TEST(password_check, agrees_with_the_rule_wherever_a_byte_differs) {
  const std::string good = "PASSWORD:" + std::string(password) + "\n";
  std::vector<std::string> variants;
  for (std::size_t cut = 0; cut <= good.size() + 2; ++cut) {
    variants.push_back(good.substr(0, cut));
    variants.push_back(good + std::string(cut, 'z'));
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char c : {'\0', '\n', ' ', 'S', '\x80', '\xff'}) {
      std::string changed = good;
      changed[at] = c;
      variants.push_back(changed);
    }
  }
  for (const auto& v : variants) {
    EXPECT_EQ(password_follows(bytes(v), password),
              reference_check(v, password))
        << testing::PrintToString(v);
  }
}

TEST(password_check, carries_the_longest_password_in_one_message) {
  const std::string longest(1014, 'p');
  const std::string message = "REGISTER:" + longest + "\n";
  ASSERT_EQ(message.size(), 1024u);
  EXPECT_EQ(handle_message(U, bytes(message), longest).reply, reply_ok);
  EXPECT_EQ(handle_message(U, bytes(message.substr(0, 1023)), longest).reply,
            reply_invalid);
}

}  // namespace

void PrintTo(link_state state, std::ostream* os) { *os << name_of(state); }

}  // namespace device
