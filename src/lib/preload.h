#pragma once

namespace corvelant::lib {

// Takes this library out of LD_PRELOAD, for the programs this process
// starts; what the user preloaded stays (the launcher hands it over in
// __CORVELANT_USER_PRELOAD, an allocator of theirs it left out included).
void remove_this_library_from_preload();

}  // namespace corvelant::lib
