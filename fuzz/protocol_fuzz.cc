// Feeds sequences of messages into handle_message and holds every reply and
// new state, from each of the three states, to the tests' model of the rules
// (tests/support/protocol_model.h), written without the code under test.
//
// Input: one byte choosing the device password, then messages, each as two
// bytes of length (taken as 1 + value % 1024) and that many bytes (fewer
// when the input runs out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/protocol.h"
#include "tests/support/protocol_model.h"

namespace {

using device::link_state;
using device_test::model;
using device_test::modelled;

const std::string& choose_password(std::uint8_t choice) {
  static const std::string passwords[] = {"s3cret pass", "p", "~",
                                          std::string(1014, 'x'), "REGISTER:"};
  return passwords[choice % (sizeof passwords / sizeof passwords[0])];
}

void check(link_state state, const char* message, std::size_t size,
           const std::string& password) {
  const device::outcome got =
      device::handle_message(state, {message, size}, password);
  const modelled want = model(state, {message, size}, password);
  if (got.reply != device_test::modelled_reply(want) || got.next != want.next) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  const std::string& password = choose_password(data[0]);
  std::size_t at = 1;
  link_state carried = link_state::unregistered;
  while (at + 2 < size) {
    const std::size_t wanted =
        1 + (std::size_t{data[at]} << 8 | data[at + 1]) % 1024;
    at += 2;
    const std::size_t length = wanted < size - at ? wanted : size - at;
    // A copy of exactly the message's size, so that reading past it is an
    // error the sanitizers see.
    std::string message(reinterpret_cast<const char*>(data + at), length);
    for (link_state state : {link_state::unregistered, link_state::registered,
                             link_state::authenticated}) {
      check(state, message.data(), message.size(), password);
    }
    carried = device::handle_message(carried, {message.data(), message.size()},
                                     password)
                  .next;
    check(carried, message.data(), message.size(), password);
    at += length;
  }
  return 0;
}
