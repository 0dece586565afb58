// The JSON library's templates that json.h declares extern in the test trees, instantiated once.
#include "platform/json/json.h"

#ifdef OSTREL_JSON_EXTERN_TEMPLATES
namespace nlohmann {
namespace detail {
template class serializer<ordered_json>;
template class lexer<ordered_json, iterator_input_adapter<const char*>>;
template class parser<ordered_json, iterator_input_adapter<const char*>>;
template class json_sax_dom_parser<ordered_json>;
template class json_sax_dom_callback_parser<ordered_json>;
}  // namespace detail
template struct ordered_map<std::string, ordered_json>;
template class basic_json<ordered_map>;
}  // namespace nlohmann
#endif
