// pellidor-test-certs DIR: writes the tests' standard certificate set into
// DIR (ca.pem, server.pem/.key, other.pem/.key, self.pem/.key,
// client.pem/.key), for the scripted interoperability tests.
#include <cstdio>

#include "tls/test_certs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pellidor-test-certs DIR\n");
    return 2;
  }
  pellidor::test::TestPki pki(argv[1]);
  return pki.WriteStandardSet() ? 0 : 1;
}
