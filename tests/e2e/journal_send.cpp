// Sends one entry of its arguments ("NAME=value" each) to the journal's socket the way the
// installer sends its records. Ends with 0 when the socket took it, 1 when it was dropped.
//
//   journal-send FIELD...
#include <string>
#include <vector>

#include "journal/native_send.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> fields(argv + 1, argv + argc);
  const std::string entry = kaldo::journal::native_entry(fields);
  return kaldo::journal::send_native("/run/systemd/journal/socket", entry) ? 0 : 1;
}
