// The seams of platform/seams.h: null unless a test program sets them.
#include "platform/seams.h"

namespace pvn::seams {

std::atomic<FailPoint> fail_alloc{nullptr};
std::atomic<FailPoint> fail_thread{nullptr};
std::atomic<FailPoint> fail_map{nullptr};
std::atomic<MessageBox> message_box{nullptr};

}  // namespace pvn::seams
