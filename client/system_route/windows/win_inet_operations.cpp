/*
 * Turns a captured WinInet failure into one line of text by rethrowing it and matching its type:
 * the two WinInet exceptions keep their own message, the others get a fixed phrase or their type
 * name.
 */
#include "client/system_route/windows/win_inet_operations.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"

namespace kq {

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string describeWinInetFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const WindowsWinInetException& e) {
    return e.message();
  } catch (const WindowsWinInetWriteException& e) {
    return e.message();
  } catch (const UnsupportedError&) {
    return "WinInet is unavailable here";
  } catch (const ArgumentError&) {
    return "wininet.dll could not be loaded";
  } catch (...) {
    return "WinInet call failed (" + errorTypeName(error) + ")";
  }
}

}  // namespace kq
