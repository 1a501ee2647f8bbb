// The saved-session store tests' fixtures (temporary folders, environment
// scopes, captured streams, the loopback HTTP peer), built into this
// executable as well instead of being copied.
#include "../saves_store/loopback_http_server.cpp"
#include "../saves_store/test_support.cpp"
