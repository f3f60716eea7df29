#include "corvane-sql/src/engine/catalog.h"

#include <mutex>
#include <optional>

namespace corvane::sql {

struct CatalogView::Parse {
  std::string context;  // around a parse error; empty for a view parsed at creation
  std::once_flag once;
  std::optional<Result<Query>> query;
};

CatalogView::CatalogView(std::shared_ptr<Parse> parse, std::string sql) : parse_(std::move(parse)), sql_(std::move(sql)) {}

CatalogView::CatalogView(Query query, std::string sql) : CatalogView(std::make_shared<Parse>(), std::move(sql)) {
  std::call_once(parse_->once, [&] { parse_->query.emplace(std::move(query)); });
}

CatalogView CatalogView::deferred(std::string query_sql, std::string context) {
  auto parse = std::make_shared<Parse>();
  parse->context = std::move(context);
  return CatalogView(std::move(parse), std::move(query_sql));
}

Result<const Query*> CatalogView::query() const {
  std::call_once(parse_->once, [&] {
    auto parsed = parse_query(sql_);
    if (!parsed) parsed = fail(std::move(parsed).error().context(parse_->context));
    parse_->query.emplace(std::move(parsed));
  });
  const Result<Query>& query = *parse_->query;
  if (!query) return fail(query.error());
  return &*query;
}

}  // namespace corvane::sql
