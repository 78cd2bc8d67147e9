/*
 * Carries log attributes inside a context and adds them to records on their way to a wrapped
 * handler. WithAttributes stores a list, and handle reads it back through ExtractAttributes.
 */
#include "logging/context_handler.h"

namespace watchdog::logging {

namespace slog = tolvane::slog;

namespace {
// Private to this module: nobody else can store under it by accident.
const std::string contextKey = "\x01watchdog.logging.contextKey";
}  // namespace

std::vector<slog::Attr> ExtractAttributes(const ContextPtr& ctx) {
  if (!ctx) return {};
  std::any v = ctx->value(contextKey);
  // The pointer form of any_cast gives null for a missing value or another type instead of
  // throwing.
  if (auto* attrs = std::any_cast<std::vector<slog::Attr>>(&v)) return *attrs;
  return {};
}

ContextPtr WithAttributes(ContextPtr ctx, std::vector<slog::Attr> attrs) {
  return Context::with_value(std::move(ctx), contextKey, std::move(attrs));
}

bool ContextHandler::enabled(const ContextPtr& ctx, slog::Level level) const {
  return h_->enabled(ctx, level);
}

tolvane::Status ContextHandler::handle(const ContextPtr& ctx, const slog::Record& record) {
  auto attributes = ExtractAttributes(ctx);
  if (attributes.empty()) return h_->handle(ctx, record);
  // The incoming record is const, so a copy takes the additions, placed after the record's own
  // attributes.
  slog::Record r = record;
  r.attrs.insert(r.attrs.end(), attributes.begin(), attributes.end());
  return h_->handle(ctx, r);
}

slog::HandlerPtr ContextHandler::with_attrs(std::vector<slog::Attr> attrs) const {
  // Wrapped again, since the bare inner handler would no longer add context attributes.
  return std::make_shared<ContextHandler>(h_->with_attrs(std::move(attrs)));
}

slog::HandlerPtr ContextHandler::with_group(std::string name) const {
  return std::make_shared<ContextHandler>(h_->with_group(std::move(name)));
}

}  // namespace watchdog::logging
