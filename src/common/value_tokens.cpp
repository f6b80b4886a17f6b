#include "common/record_stream.h"

namespace rerev::json {

void feedTokens(const Value& v, TokenSink& sink) { feedValueTokens(v, sink); }

}  // namespace rerev::json
