#pragma once

namespace zdl {
namespace DlSystem {

// Text of the last failure of an SDK call made by this thread ("" when none failed yet).
// The pointer stays valid until the next failing SDK call on the same thread.
const char* getLastErrorString();

}  // namespace DlSystem
}  // namespace zdl
