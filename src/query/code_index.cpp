/*
 * Gives the names answers print for a link's certainty and relation; a value outside either enum
 * falls back to "guess" or to "other".
 */
#include "query/code_index.hpp"

namespace query {

std::string_view certainty_name(Certainty c) {
  switch (c) {
    case Certainty::resolved: return "resolved";
    case Certainty::override: return "override";
    case Certainty::guess: return "guess";
  }
  return "guess";
}

std::string_view relation_name(Relation r) {
  switch (r) {
    case Relation::invokes: return "invokes";
    case Relation::inherits: return "inherits";
    case Relation::imports: return "imports";
  }
  return "other";
}

}  // namespace query
