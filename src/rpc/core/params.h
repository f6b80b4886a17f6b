#pragma once
// The parameters of one call as the handlers see them, and the free JSON object type
// (common/free_object.h) that parameter records use for members (and whole parameter
// sets) passed on unread.
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/free_object.h"
#include "common/json.h"
#include "common/propagate.h"
#include "common/record.h"
#include "common/record_stream.h"

namespace rerev::rpc {

// A parameter record decoded while the request line was being read, for the handler
// that the request's method names; the handler takes it instead of reading the text
// again.
class DecodedParams {
 public:
  virtual ~DecodedParams() = default;
  // Receives the tokens of the params value.
  virtual json::TokenSink& sink() = 0;
  // The decoding's outcome, once the whole line has been read.
  virtual const Status& status() const = 0;
  // Which record type this holds: the address of decodedParamsTag<P>.
  virtual const void* recordTag() const = 0;
};

// One distinct address per record type, so that a DecodedParams says which record it holds
// without run-time type information.
template <class P>
inline constexpr char decodedParamsTag = 0;

template <class P>
class DecodedParamsOf final : public DecodedParams {
 public:
  json::TokenSink& sink() override { return decoder_; }
  const Status& status() const override { return decoder_.status(); }
  const void* recordTag() const override { return &decodedParamsTag<P>; }
  P record{};

 private:
  json::StreamDecoder decoder_{json::slotOf(record)};
};

// Makes the record a handler decodes its params into; null for handlers without one.
using ParamsFactory = std::unique_ptr<DecodedParams> (*)();

template <class P>
std::unique_ptr<DecodedParams> makeDecodedParams() {
  return std::make_unique<DecodedParamsOf<P>>();
}

// The request's `params` member. `raw` is the exact bytes of the member's value
// ("null" for JSON null, empty when the member is absent), already checked to be
// well-formed JSON; `decoded` is the record the transport decoded it into, when it
// knew the handler's record type. Both stay valid for the duration of the call only.
struct Params {
  std::string_view raw;
  DecodedParams* decoded = nullptr;
  // What the transport's read of the line saw of the params' top-level "databaseUrl";
  // null for a call that did not come through the transport.
  const json::NotedMember* databaseUrl = nullptr;

  bool empty() const { return raw.empty(); }
};

// The free JSON object of parameter records, which runtime records hold as well.
using json::FreeObject;

// The error for params that are absent: the route's record needs an object.
Error missingParamsError();

// The params of a route's call as its record P: the record the transport decoded for
// this very route (the transport asks the route that dispatches the call for its record
// type; the record's tag is checked all the same, so a mismatch decodes the text again
// rather than reading one record as another), or, for a call that did not come through
// the transport, one decoded from the text now into `scratch`. Absent params fail with
// missingParamsError(); null params leave the record empty.
//
// The record is the caller's to take apart: a handler that keeps what its params hold
// (megabytes of records, say) moves it out instead of copying it. The transport's record
// is not read again once its route has run.
template <class P>
Result<P*> takeRouteRecord(const Params& params, P& scratch) {
  if (params.raw.empty()) return std::unexpected(missingParamsError());
  if (params.decoded != nullptr && params.decoded->recordTag() == &decodedParamsTag<P>) {
    auto* d = static_cast<DecodedParamsOf<P>*>(params.decoded);
    if (!d->status()) return std::unexpected(d->status().error());
    return &d->record;
  }
  REREV_RETURN_IF_ERROR(json::decodeInto(params.raw, scratch));
  return &scratch;
}

// takeRouteRecord for a handler that only reads its record.
template <class P>
Result<const P*> routeRecord(const Params& params, P& scratch) {
  REREV_ASSIGN_OR_RETURN(P * record, takeRouteRecord(params, scratch));
  return record;
}

// Decodes the params text into `out`, a record of the caller's own choosing (not the
// route's): the server's own methods and the request log read params this way.
template <class P>
Status decodeParams(const Params& params, P& out) {
  if (params.raw.empty()) return std::unexpected(missingParamsError());
  return json::decodeInto(params.raw, out);
}

}  // namespace rerev::rpc
