#pragma once
// A handler that adds the attributes a context carries to every record it passes on.

#include <vector>

#include "internal/ctx/context.h"
#include "slog/slog.h"

namespace watchdog::logging {

// The attributes stored in `ctx` under this module's private key, or none.
std::vector<tolvane::slog::Attr> ExtractAttributes(const ContextPtr& ctx);
// A child of `ctx` that carries `attrs` for ContextHandler to add.
ContextPtr WithAttributes(ContextPtr ctx, std::vector<tolvane::slog::Attr> attrs);

class ContextHandler : public tolvane::slog::Handler {
 public:
  explicit ContextHandler(tolvane::slog::HandlerPtr h) : h_(std::move(h)) {}
  bool enabled(const ContextPtr& ctx, tolvane::slog::Level level) const override;
  tolvane::Status handle(const ContextPtr& ctx, const tolvane::slog::Record& record) override;
  tolvane::slog::HandlerPtr with_attrs(std::vector<tolvane::slog::Attr> attrs) const override;
  tolvane::slog::HandlerPtr with_group(std::string name) const override;

 private:
  tolvane::slog::HandlerPtr h_;
};

inline tolvane::slog::HandlerPtr NewContextHandler(tolvane::slog::HandlerPtr h) {
  return std::make_shared<ContextHandler>(std::move(h));
}

}  // namespace watchdog::logging
