#pragma once

// Descriptors held back for the report. A program may hold every descriptor
// its limit allows when it ends (a server's sockets, a job's open files):
// the report, written then, would find none. A few are taken while there is
// room and given up just before the report is written.
namespace corvelant::descriptor_reserve {

// Takes the reserve, if not held already. Never fails: with no room there
// is simply less of a reserve.
void hold() noexcept;
// Closes the reserve (what the program has not closed meanwhile).
void release() noexcept;

}  // namespace corvelant::descriptor_reserve
