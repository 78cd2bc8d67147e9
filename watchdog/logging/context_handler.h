#pragma once
// A handler that adds the attributes a context carries to every record it passes on.

#include <vector>

#include "internal/ctx/context.h"
#include "internal/slog/slog.h"

namespace watchdog::logging {

// The attributes stored in `ctx` under this module's private key, or none.
std::vector<slog::Attr> ExtractAttributes(const ContextPtr& ctx);
// A child of `ctx` that carries `attrs` for ContextHandler to add.
ContextPtr WithAttributes(ContextPtr ctx, std::vector<slog::Attr> attrs);

class ContextHandler : public slog::Handler {
 public:
  explicit ContextHandler(slog::HandlerPtr h) : h_(std::move(h)) {}
  bool enabled(const ContextPtr& ctx, slog::Level level) const override;
  tolvane::Status handle(const ContextPtr& ctx, const slog::Record& record) override;
  slog::HandlerPtr with_attrs(std::vector<slog::Attr> attrs) const override;
  slog::HandlerPtr with_group(std::string name) const override;

 private:
  slog::HandlerPtr h_;
};

inline slog::HandlerPtr NewContextHandler(slog::HandlerPtr h) {
  return std::make_shared<ContextHandler>(std::move(h));
}

}  // namespace watchdog::logging
