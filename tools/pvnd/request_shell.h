// The step from a decoded request frame to the engine and back to a reply
// frame, for one connection of the node server: the read plans it was
// handed, its buffers, its session. No I/O: the connection feeds it frames
// and sends what it appends, and the fuzz target feeds it any frame.
#ifndef PVN_TOOLS_PVND_REQUEST_SHELL_H
#define PVN_TOOLS_PVND_REQUEST_SHELL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/pdb/engine.h"
#include "services/wire/wire.h"

namespace pvn::pvnd {

class RequestShell {
 public:
  // Read plans a connection may name: more forget them all (the client
  // then sends its items again).
  static constexpr std::size_t kMaxPlans = 256;

  RequestShell(pdb::Engine &engine, uint64_t session, uint32_t max_frame_bytes)
      : engine_(engine), session_(session), max_frame_bytes_(max_frame_bytes) {}
  // The read plans handed out here go with the connection.
  ~RequestShell();
  RequestShell(const RequestShell &) = delete;
  RequestShell &operator=(const RequestShell &) = delete;

  // What became of one request, beyond its reply.
  struct Outcome {
    uint16_t status = 0;
    bool admin_refused = false;  // it asked for administration with a wrong key
    bool admin_granted = false;  // it administered with the right key
    bool admin_withheld = false; // it asked for administration that admin_refusal withheld
    std::string failure;         // the engine failed (the reason, for the log)
  };

  // Whether a request may change the database or its file with the
  // administration key: adding and deleting blocks, saves, reloads and
  // writes. Reads and lookups never administer.
  static bool may_administer(const wire::RequestFrame &q);

  // Carries out q and appends its reply (request id `id`) to out.
  // admin_refusal: 0 lets the request's key decide on administration, else
  // every administrative change is refused with it.
  Outcome execute(uint32_t id, wire::RequestFrame &q, uint16_t admin_refusal, std::vector<uint8_t> &out);

  // Gives back the memory of buffers grown past what ordinary requests need.
  void trim();

 private:
  struct Plan {
    uint16_t count = 0;
    uint32_t bufsize = 0;  // the reply buffer its reads asked for
  };

  // The largest reply buffer the request's items can fill: the sum of
  // their sizes (a kept plan's own buffer for a read of its items).
  // Nothing larger is given, whatever the request asks.
  uint64_t fill_bound(const wire::RequestFrame &q) const;
  void keep_plan(uint32_t plan, uint16_t count, uint32_t bufsize);
  // Lets every plan handed out here go, in the engine too.
  void release_plans();
  void plan_unknown(uint32_t id, std::vector<uint8_t> &out) const;
  void refuse(uint32_t id, const wire::RequestFrame &q, uint16_t status, std::vector<uint8_t> &out);

  pdb::Engine &engine_;
  uint64_t session_;
  uint32_t max_frame_bytes_;
  std::vector<uint16_t> errors_;  // a request's, kept for the next
  std::vector<uint8_t> data_;
  std::map<uint32_t, Plan> plans_;  // read plans handed out here
};

}  // namespace pvn::pvnd

#endif
