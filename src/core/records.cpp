// The three stored records, read and written from one table of fields each.
//
// Reading: each record is read in one pass of the JSON library's event (SAX) interface, so that
// the rules a document tree would hide can be kept: a field named twice fails, and the kind of
// a number literal (integer or not, signed or not) decides whether it fits a field.
//
// A record is a JSON object of named fields, or a JSON array of its fields in declaration
// order. Unknown members of an object are skipped whatever their value; absent fields keep
// their defaults; null never stands for a value. Nothing but white space may follow.
//
// Nesting: neither the library's parser nor this reader recurses (skipped values are only
// counted), so deep nesting cannot exhaust the stack; still, a document nested deeper than
// kMaxDepth containers is refused as a matter of sanity.
//
// Writing: an object of every field of the table in its order, each in the JSON kind of its
// type; the records differ only in the writer's layout and its handling of bad UTF-8.
#include "core/records.h"

#include "util/hex.h"
#include "util/json_value.h"
#include "util/unicode_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 512;

enum class Kind { kText, kFlag, kPort, kSchemaVersion, kAmount, kTimeStamp, kProfiles };

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::kText;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::kFlag;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return Kind::kPort;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return Kind::kSchemaVersion;
  } else if constexpr (std::is_same_v<T, double>) {
    return Kind::kAmount;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return Kind::kTimeStamp;
  } else {
    static_assert(std::is_same_v<T, std::vector<Profile>>, "no reader for this field type");
    return Kind::kProfiles;
  }
}

struct FieldDef {
  std::string_view name;
  Kind kind;
  void* (*member)(void* record);
};

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto M>
constexpr FieldDef field(std::string_view name) {
  using Traits = MemberOf<decltype(M)>;
  return {name, kind_of<typename Traits::Type>(),
          [](void* r) -> void* { return &(static_cast<typename Traits::Record*>(r)->*M); }};
}

constexpr FieldDef kSettingsFields[] = {
    field<&Settings::baseUrl>("baseUrl"),
    field<&Settings::username>("username"),
    field<&Settings::debugPort>("debugPort"),
};

constexpr FieldDef kAccountFields[] = {
    field<&AccountState::loggedIn>("loggedIn"),
    field<&AccountState::baseUrl>("baseUrl"),
    field<&AccountState::username>("username"),
    field<&AccountState::displayName>("displayName"),
    field<&AccountState::userId>("userId"),
    field<&AccountState::cookieHeader>("cookieHeader"),
    field<&AccountState::accessToken>("accessToken"),
    field<&AccountState::accessExpiresAt>("accessExpiresAt"),
    field<&AccountState::authSessionId>("authSessionId"),
    field<&AccountState::quota>("quota"),
    field<&AccountState::usedQuota>("usedQuota"),
    field<&AccountState::balanceText>("balanceText"),
    field<&AccountState::usedText>("usedText"),
    field<&AccountState::refreshedAt>("refreshedAt"),
};

constexpr FieldDef kVaultFields[] = {
    field<&VaultState::schemaVersion>("schemaVersion"),
    field<&VaultState::profiles>("profiles"),
    field<&VaultState::currentProfileId>("currentProfileId"),
    field<&VaultState::lastApiProfileId>("lastApiProfileId"),
    field<&VaultState::officialMode>("officialMode"),
    field<&VaultState::officialAuthBase64>("officialAuthBase64"),
    field<&VaultState::migrationCompleted>("migrationCompleted"),
    field<&VaultState::retiredProfileNeedsReplacement>("retiredProfileNeedsReplacement"),
};

constexpr FieldDef kProfileFields[] = {
    field<&Profile::id>("id"),
    field<&Profile::name>("name"),
    field<&Profile::source>("source"),
    field<&Profile::sourceId>("sourceId"),
    field<&Profile::endpointUrl>("endpointUrl"),
    field<&Profile::model>("model"),
    field<&Profile::reasoningEffort>("reasoningEffort"),
    field<&Profile::apiKey>("apiKey"),
};

// A number literal with a minus sign (the library reports those as signed integers).
struct NegativeInteger {
  std::int64_t value;
};
// A number literal with a fraction or an exponent, or an integer too large for 64 bits.
struct FloatNumber {
  double value;
};
// A string value is passed by pointer and moved from when it is taken.
using Scalar =
    std::variant<std::monostate, bool, NegativeInteger, std::uint64_t, FloatNumber, std::string*>;

bool assign(const FieldDef& f, void* record, Scalar value) {
  void* target = f.member(record);
  switch (f.kind) {
    case Kind::kText:
      if (auto* s = std::get_if<std::string*>(&value)) {
        *static_cast<std::string*>(target) = std::move(**s);
        return true;
      }
      return false;
    case Kind::kFlag:
      if (auto* b = std::get_if<bool>(&value)) {
        *static_cast<bool*>(target) = *b;
        return true;
      }
      return false;
    case Kind::kPort:
      if (auto* u = std::get_if<std::uint64_t>(&value); u && *u <= 65535) {
        *static_cast<std::uint16_t*>(target) = static_cast<std::uint16_t>(*u);
        return true;
      }
      return false;
    case Kind::kSchemaVersion:
      if (auto* u = std::get_if<std::uint64_t>(&value);
          u && *u <= std::numeric_limits<std::uint32_t>::max()) {
        *static_cast<std::uint32_t*>(target) = static_cast<std::uint32_t>(*u);
        return true;
      }
      return false;
    case Kind::kAmount:
      if (auto* u = std::get_if<std::uint64_t>(&value)) {
        *static_cast<double*>(target) = static_cast<double>(*u);
        return true;
      }
      if (auto* n = std::get_if<NegativeInteger>(&value)) {
        *static_cast<double*>(target) = static_cast<double>(n->value);
        return true;
      }
      if (auto* d = std::get_if<FloatNumber>(&value)) {
        *static_cast<double*>(target) = d->value;
        return true;
      }
      return false;
    case Kind::kTimeStamp:
      if (auto* u = std::get_if<std::uint64_t>(&value);
          u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *static_cast<std::int64_t*>(target) = static_cast<std::int64_t>(*u);
        return true;
      }
      if (auto* n = std::get_if<NegativeInteger>(&value)) {
        *static_cast<std::int64_t*>(target) = n->value;
        return true;
      }
      return false;
    case Kind::kProfiles:
      return false;
  }
  return false;
}

class RecordReader final : public nlohmann::json_sax<json> {
 public:
  RecordReader(std::span<const FieldDef> fields, void* record) : fields_(fields), record_(record) {}

  bool complete() const { return started_ && frames_.empty() && skip_depth_ == 0; }

  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(NegativeInteger{value}); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(FloatNumber{value});
  }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& name) override;
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::ptrdiff_t kNoField = -1;
  static constexpr std::ptrdiff_t kUnknownMember = -2;

  struct Frame {
    bool is_profile_list = false;
    // A record: its fields, the object being filled, and where the reading stands.
    std::span<const FieldDef> fields;
    void* record = nullptr;
    bool array_form = false;
    std::size_t next_element = 0;
    std::ptrdiff_t pending = kNoField;
    std::uint32_t seen = 0;
    // A list of profiles.
    std::vector<Profile>* profiles = nullptr;
  };

  // Where the value that starts now belongs.
  enum class Place { kRoot, kField, kUnknownMember, kProfileElement, kNowhere };
  struct Target {
    Place place;
    const FieldDef* field = nullptr;
    void* record = nullptr;
  };

  Target next_target() {
    if (frames_.empty())
      return {started_ ? Place::kNowhere : Place::kRoot};
    Frame& top = frames_.back();
    if (top.is_profile_list)
      return {Place::kProfileElement};
    std::size_t index = 0;
    if (top.array_form) {
      index = top.next_element++;
      if (index >= top.fields.size())
        return {Place::kNowhere};
    } else {
      std::ptrdiff_t pending = top.pending;
      top.pending = kNoField;
      if (pending == kUnknownMember)
        return {Place::kUnknownMember};
      if (pending < 0)
        return {Place::kNowhere};
      index = static_cast<std::size_t>(pending);
    }
    return {Place::kField, &top.fields[index], top.record};
  }

  bool scalar(Scalar value) {
    if (skip_depth_ > 0)
      return true;
    Target t = next_target();
    switch (t.place) {
      case Place::kUnknownMember:
        return true;
      case Place::kField:
        return assign(*t.field, t.record, value);
      default:
        return false;
    }
  }

  bool open(bool is_array) {
    if (frames_.size() + skip_depth_ >= kMaxDepth)
      return false;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Target t = next_target();
    switch (t.place) {
      case Place::kRoot:
        started_ = true;
        frames_.push_back(record_frame(fields_, record_, is_array));
        return true;
      case Place::kUnknownMember:
        skip_depth_ = 1;
        return true;
      case Place::kField:
        if (t.field->kind != Kind::kProfiles || !is_array)
          return false;
        {
          Frame list;
          list.is_profile_list = true;
          list.profiles = static_cast<std::vector<Profile>*>(t.field->member(t.record));
          frames_.push_back(list);
          return true;
        }
      case Place::kProfileElement: {
        std::vector<Profile>* list = frames_.back().profiles;
        list->emplace_back();
        frames_.push_back(record_frame(kProfileFields, &list->back(), is_array));
        return true;
      }
      case Place::kNowhere:
        return false;
    }
    return false;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (frames_.empty())
      return false;
    frames_.pop_back();
    return true;
  }

  static Frame record_frame(std::span<const FieldDef> fields, void* record, bool array_form) {
    Frame f;
    f.fields = fields;
    f.record = record;
    f.array_form = array_form;
    return f;
  }

  std::span<const FieldDef> fields_;
  void* record_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  bool started_ = false;
};

bool RecordReader::key(string_t& name) {
  if (skip_depth_ > 0)
    return true;
  if (frames_.empty())
    return false;
  Frame& top = frames_.back();
  if (top.is_profile_list || top.array_form)
    return false;
  for (std::size_t i = 0; i < top.fields.size(); ++i) {
    if (top.fields[i].name != name)
      continue;
    std::uint32_t bit = 1u << i;
    if (top.seen & bit)
      return false;
    top.seen |= bit;
    top.pending = static_cast<std::ptrdiff_t>(i);
    return true;
  }
  top.pending = kUnknownMember;
  return true;
}

template <class R>
std::optional<R> read_record(std::string_view text, std::span<const FieldDef> fields, R record) {
  static_assert(std::size(kAccountFields) <= 32, "seen-field mask too small");
  // The library would skip a byte-order mark, and it takes a NUL byte for the end of the
  // text; neither belongs in a JSON text (inside strings a NUL is always escaped).
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  RecordReader reader(fields, &record);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.complete())
    return std::nullopt;
  return record;
}

nlohmann::ordered_json render_fields(std::span<const FieldDef> fields, const void* record) {
  using ordered_json = nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  void* r = const_cast<void*>(record);  // the member accessors are shared with the reader
  for (const FieldDef& f : fields) {
    const void* value = f.member(r);
    ordered_json& slot = out[std::string(f.name)];
    switch (f.kind) {
      case Kind::kText:
        slot = *static_cast<const std::string*>(value);
        break;
      case Kind::kFlag:
        slot = *static_cast<const bool*>(value);
        break;
      case Kind::kPort:
        slot = *static_cast<const std::uint16_t*>(value);
        break;
      case Kind::kSchemaVersion:
        slot = *static_cast<const std::uint32_t*>(value);
        break;
      case Kind::kAmount:
        slot = *static_cast<const double*>(value);
        break;
      case Kind::kTimeStamp:
        slot = *static_cast<const std::int64_t*>(value);
        break;
      case Kind::kProfiles:
        slot = ordered_json::array();
        for (const Profile& p : *static_cast<const std::vector<Profile>*>(value))
          slot.push_back(render_fields(kProfileFields, &p));
        break;
    }
  }
  return out;
}

// The compact writer of the vault record, straight into text: the same bytes as the JSON
// library's compact dump of the object render_fields builds (strings escaped the way it
// escapes them, non-ASCII written as it is), without building that tree first. A vault holds
// thousands of profiles and is written on every change.

// Appends the string as a JSON string; false when it is not UTF-8 (the library refuses those).
bool append_json_string(std::string& out, std::string_view text) {
  // Most texts are printable ASCII without a quotation mark or backslash: written as they are.
  if (std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
      })) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return true;
  }
  if (!is_valid_utf8(text))
    return false;
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xf]);
        break;
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
  return true;
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

bool append_compact_fields(std::string& out, std::span<const FieldDef> fields, const void* record) {
  void* r = const_cast<void*>(record);  // the member accessors are shared with the reader
  out.push_back('{');
  bool first = true;
  for (const FieldDef& f : fields) {
    if (!first)
      out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.name);  // the table's names need no escaping
    out += "\":";
    const void* value = f.member(r);
    switch (f.kind) {
      case Kind::kText:
        if (!append_json_string(out, *static_cast<const std::string*>(value)))
          return false;
        break;
      case Kind::kFlag:
        out += *static_cast<const bool*>(value) ? "true" : "false";
        break;
      case Kind::kPort:
        append_integer(out, *static_cast<const std::uint16_t*>(value));
        break;
      case Kind::kSchemaVersion:
        append_integer(out, *static_cast<const std::uint32_t*>(value));
        break;
      case Kind::kAmount:
        out += json(*static_cast<const double*>(value)).dump();
        break;
      case Kind::kTimeStamp:
        append_integer(out, *static_cast<const std::int64_t*>(value));
        break;
      case Kind::kProfiles: {
        out.push_back('[');
        bool first_profile = true;
        for (const Profile& p : *static_cast<const std::vector<Profile>*>(value)) {
          if (!first_profile)
            out.push_back(',');
          first_profile = false;
          if (!append_compact_fields(out, kProfileFields, &p))
            return false;
        }
        out.push_back(']');
        break;
      }
    }
  }
  out.push_back('}');
  return true;
}

}  // namespace

std::optional<Settings> parse_settings_record(std::string_view text) {
  return read_record(text, kSettingsFields, Settings{});
}

std::optional<AccountState> parse_account_state_record(std::string_view bytes) {
  return read_record(bytes, kAccountFields, make_default_account_state());
}

std::optional<VaultState> parse_vault_state_record(std::string_view bytes) {
  return read_record(bytes, kVaultFields, VaultState{});
}

std::expected<std::string, std::string> render_settings_record(const Settings& settings) {
  std::string text;
  try {
    text = render_fields(kSettingsFields, &settings).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  text.push_back('\n');
  return text;
}

std::string serialize_account_session(const AccountState& account) {
  return compact_json(render_fields(kAccountFields, &account));
}

std::expected<std::string, std::string> render_vault_record(const VaultState& vault) {
  std::string text;
  // About 200 bytes a profile: one allocation for most vaults.
  text.reserve(256 + 256 * vault.profiles.size());
  if (append_compact_fields(text, kVaultFields, &vault))
    return text;
  // A text that is not UTF-8: the library's own account of the first bad byte.
  try {
    return render_fields(kVaultFields, &vault).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmora
