// A replacement of the global operator new for the test programs that
// link tests/support/failing_new.cpp: armed, the Nth following allocation
// throws std::bad_alloc, wherever it is made in the process (the services'
// shared objects included, on platforms where the program's operator new
// takes their place).
#ifndef PVN_TESTS_SUPPORT_FAILING_NEW_H
#define PVN_TESTS_SUPPORT_FAILING_NEW_H

namespace pvn::test {

// The Nth following allocation throws (0: none does).
void fail_new_at(unsigned nth);
// Whether the allocation armed by fail_new_at failed (and disarms).
bool new_failed();

}  // namespace pvn::test

#endif
