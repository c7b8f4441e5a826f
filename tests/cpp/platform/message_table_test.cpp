#include "platform/message_table.hpp"

#include <cstdint>
#include <string_view>

// Every check here is decided by the compiler: the file builds only if they hold.
namespace quarvel {
namespace {

// Enumerator names that look like the cast the compiler prints for a non-enumerator.
enum class Codec : std::uint8_t { D2, B3, S34, Tq1_0 };
struct Error {
  enum class Kind : std::uint8_t { First = 1, Second, Third };
};
enum class Wide : std::uint16_t { Zero, One };
enum class Empty : std::uint8_t {};

constexpr std::string_view kFour[] = {"d2", "b3", "s34", "tq1_0"};
constexpr std::string_view kThree[] = {"one", "two", "three"};
constexpr std::string_view kFive[] = {"d2", "b3", "s34", "tq1_0", "extra"};
constexpr std::string_view kHole[] = {"d2", "", "s34", "tq1_0"};

static_assert(enumerator_count<Codec>() == 4);
static_assert(enumerator_count<Error::Kind, 1>() == 3);
static_assert(enumerator_count<Error::Kind>() == 0);  // 0 is no enumerator of it
static_assert(enumerator_count<Wide>() == 2);
static_assert(enumerator_count<Empty>() == 0);

static_assert(message_table_covers<Codec>(kFour));
static_assert(message_table_covers<Error::Kind, 1>(kThree));
static_assert(!message_table_covers<Codec>(kThree));  // an enumerator without a row
static_assert(!message_table_covers<Codec>(kFive));   // a row without an enumerator
static_assert(!message_table_covers<Codec>(kHole));   // an empty row
static_assert(!message_table_covers<Error::Kind>(kThree));

}  // namespace
}  // namespace quarvel
