#include <gtest/gtest.h>
#include "errors/errors.h"
namespace ks::vm { [[gnu::noinline]] errors::Err makeIt() { return errors::New("a"); } }
TEST(Errors, Smoke) {
  auto e = ks::vm::makeIt();
  auto rv = std::dynamic_pointer_cast<const ks::errors::RVError>(e);
  for (auto& s : rv->Stack()) printf("%s\n", s.c_str());
  auto& c = rv->Causes()[0];
  printf("%s %s %lld\n", c.FileName.c_str(), c.FuncName.c_str(), c.Line);
}
