// The TLS files of the server's configuration, looked at before they are
// used: what a start would fail on, and what it would start with but
// clients would refuse (a certificate out of its validity).
#ifndef PVN_TOOLS_PVND_TLS_FILES_H
#define PVN_TOOLS_PVND_TLS_FILES_H

#include <string>
#include <vector>

namespace pvn::pvnd {

// The certificate (PEM, the first of its chain) and its private key: each
// readable and holding what it should, the key the certificate's, the
// certificate valid now. Every problem found, each naming its file.
std::vector<std::string> check_certificate(const std::string &cert, const std::string &key);

// A CA file loads: empty, or why not.
std::string check_ca(const std::string &ca);

}  // namespace pvn::pvnd

#endif
