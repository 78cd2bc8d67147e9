#pragma once
// The reading loop both stream tasks share: wait for the token or the next response (random order when
// both are ready), hand each response to `handle`, and end on cancellation, end of stream or failure.

#include <optional>
#include <string>

#include "base/error.h"
#include "src/connection/grpc/streams/reader.h"
#include "tracing/tracing.h"

namespace tolvane::connection::streams::detail {

template <class M, class Handle>
Status read_stream(StreamPump<M>& pump, const rt::CancellationToken& token, const char* target,
                   const char* name, Handle&& handle) {
  for (;;) {
    std::optional<Result<Result<std::optional<M>>>> item;
    const size_t branch = rt::select(rt::on_cancel(token), rt::on_recv(pump.items(), item));
    if (branch == 0) {
      TLOG_INFO(target, "{} received shutdown signal, exiting gracefully", name);
      return {};
    }
    if (!*item) return fail(item->error());  // the pump ended without a word: cannot happen
    Result<std::optional<M>>& next = **item;
    if (!next) return fail(std::move(next.error()));
    if (!*next) return fail("Stream closed by server");
    handle(std::move(**next));
  }
}

}  // namespace tolvane::connection::streams::detail
