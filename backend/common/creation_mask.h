#pragma once
// A program inherits its file-creation mask, and one that takes the owner's
// own bits (umask 0777) made every file and folder the program created
// unusable to its own user: the recording could not be reopened, FFmpeg
// could not write the file made for it, and the saves list's lock, made
// with no permissions, kept every later run from listing its session.
namespace tirsano::common {

// Clears the owner's bits from the process's mask, so that what the program
// and its children (which inherit the mask) create keeps at least its
// owner's read and write, folders also search; group and others keep what
// the inherited mask gives them. Called first thing in main, before any
// thread starts: the mask belongs to the process, and reading it means
// setting it.
void keep_owner_access_in_creation_mask();

}  // namespace tirsano::common
