/*
 * Supplies the syntax-kind error that the param decoding templates return for absent params.
 */
#include "rpc/core/params.h"

namespace rerev::rpc {

Error missingParamsError() {
  return Error("params are missing: expected an object", ErrorKind::kJsonSyntax);
}

}  // namespace rerev::rpc
