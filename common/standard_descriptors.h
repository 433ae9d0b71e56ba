// Keeps descriptors 0, 1 and 2 taken, so that no socket opened later can land
// on one of them.
#pragma once

namespace device {

// A program started with one of its standard descriptors closed would
// otherwise get its socket there: trace or error text written to "standard
// output" would go to a peer, and a peer's bytes would be read as "standard
// input". Each closed one is filled with /dev/null opened the other way round
// (descriptor 0 write-only, 1 and 2 read-only), so that the program's own
// reads and writes on it fail exactly as they would on a closed descriptor.
// A failure to open /dev/null is fatal ("open").
void reserve_standard_descriptors();

}  // namespace device
