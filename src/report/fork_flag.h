#pragma once

namespace corvelant::report {

// Set in the parent after every fork made through the C library's fork,
// whether or not the child then replaces its image; the report warns about
// it. A forked child keeps the value it inherited.
void set_fork_ever_used();
bool forked_subprocess_ever_used();

}  // namespace corvelant::report
