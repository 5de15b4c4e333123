// A loopback port that nothing listens on at the moment of asking.
#pragma once

namespace test_support {

// Binds 127.0.0.1 on a port the system chooses, closes it and returns the port. Another
// program may take it afterwards, but not a fixed port that every test run would share.
int free_loopback_port();

} // namespace test_support
