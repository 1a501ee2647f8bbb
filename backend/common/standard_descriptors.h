#pragma once
// A program started with descriptor 0, 1 or 2 closed would hand that number
// to the first pipe, socket or file it opens: the standard-input reader
// would then read the signal pipe, or log lines would be written into a
// connection. Called first thing in main, before anything opens a
// descriptor.
namespace tirsano::common {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; false
// when one stays closed.
bool open_standard_descriptors();

}  // namespace tirsano::common
