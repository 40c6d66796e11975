/*
 * Runs a WQL query against a WMI namespace and turns each returned object into a Row of named
 * Values. query_blocking creates a locator, connects to the namespace, runs the query as a
 * forward-only enumeration and pulls one object at a time until the deadline, so it blocks its
 * thread. Each object's properties are read either by the names the query selected or by
 * enumerating all non-system ones. Every VARIANT goes through from_variant, which uses the
 * property's CIM type to undo how WMI encodes integers, dates and characters. Small owning
 * wrappers release each COM reference, BSTR and VARIANT.
 */
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/internal/wmi_query.h"
#include "platform/win/wide.h"

namespace kestrum::platform::wmi::internal {

namespace {

// Owns one reference to a COM interface.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // Releases any held reference before handing out the slot, so reusing a ComRef as an
  // out-parameter does not leak the old one.
  T** put() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(std::string_view utf8) {
    const std::wstring w = win::to_wide(utf8);
    // Allocated from the wide length, so the BSTR carries its own length, and an empty string
    // gives an empty BSTR.
    b_ = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  const VARIANT& get() const { return v_; }
  VARIANT* put() {
    // Clears the old contents first, which lets read_row reuse one Variant for every property.
    VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

// Default security once per process, so that WMI may impersonate the caller;
// "too late" means someone already chose it.
void init_process_security() {
  static std::once_flag once;
  // The HRESULT is ignored, so a security setting chosen earlier by other code stays in force;
  // call_once runs this at most once per process.
  std::call_once(once, [] {
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
  });
}

// The system's text for an HRESULT; WMI's own codes have no system text, so
// the common ones are named here.
std::string hresult_text(HRESULT hr) {
  // The HRESULT bits are passed as the message id, so codes the system knows get its text.
  const auto code = static_cast<std::uint32_t>(hr);
  wchar_t* buffer = nullptr;
  const DWORD len =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (len != 0 && buffer != nullptr) text = win::from_wide({buffer, len});
  if (buffer != nullptr) LocalFree(buffer);
  // A trailing full stop is also stripped, because the hex code follows the text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) {
    switch (code) {
      case WBEM_E_FAILED: text = "Generic failure"; break;
      case WBEM_E_NOT_FOUND: text = "Not found"; break;
      case WBEM_E_ACCESS_DENIED: text = "Access denied"; break;
      case WBEM_E_PROVIDER_FAILURE: text = "Provider failure"; break;
      case WBEM_E_OUT_OF_MEMORY: text = "Out of memory"; break;
      case WBEM_E_INVALID_PARAMETER: text = "Invalid parameter"; break;
      case WBEM_E_NOT_SUPPORTED: text = "Not supported"; break;
      case WBEM_E_INVALID_NAMESPACE: text = "Invalid namespace"; break;
      case WBEM_E_INVALID_CLASS: text = "Invalid class"; break;
      case WBEM_E_PROVIDER_LOAD_FAILURE: text = "Provider load failure"; break;
      case WBEM_E_INITIALIZATION_FAILURE: text = "Initialization failure"; break;
      case WBEM_E_TRANSPORT_FAILURE: text = "Transport failure"; break;
      case WBEM_E_INVALID_QUERY: text = "Invalid query"; break;
      case WBEM_E_INVALID_QUERY_TYPE: text = "Invalid query type"; break;
      case WBEM_E_CALL_CANCELLED: text = "Call cancelled"; break;
      case WBEM_E_SHUTTING_DOWN: text = "Shutting down"; break;
      case WBEM_E_QUOTA_VIOLATION: text = "Quota violation"; break;
      default: text = "Unknown error"; break;
    }
  }
  // The code is printed as eight upper-case hex digits, for example E_FAIL as "0x80004005".
  return fmt::format("{} (0x{:08X})", text, code);
}

// CIM types whose values are unsigned even when WMI stores them in a signed VARIANT type.
bool is_unsigned(CIMTYPE t) { return t == CIM_UINT8 || t == CIM_UINT16 || t == CIM_UINT32 || t == CIM_UINT64; }

Value from_variant(const VARIANT& var, CIMTYPE cim);

// One value of type `vt` stored at `p` (a VARIANT's payload or an array
// element). WMI hands 64-bit integers and dates over as text and unsigned
// 16- and 32-bit integers in signed types; the CIM type says what they are.
Value from_element(VARTYPE vt, const void* p, CIMTYPE cim) {
  switch (vt) {
    case VT_BSTR: {
      const BSTR b = *static_cast<const BSTR*>(p);
      std::string text = b == nullptr ? std::string() : win::from_wide({b, SysStringLen(b)});
      if (cim == CIM_SINT64) {
        // A 64-bit integer string that does not parse falls through and is kept as text.
        if (const auto i = parse_i64(text)) return {*i};
      } else if (cim == CIM_UINT64) {
        if (const auto u = parse_u64(text)) return {*u};
      } else if (cim == CIM_DATETIME) {
        // Dates stay as WMI's own text and are wrapped only so callers can tell them apart.
        return {DateTime{std::move(text)}};
      }
      return {std::move(text)};
    }
    case VT_I1: return {std::int64_t{*static_cast<const signed char*>(p)}};
    case VT_UI1:
      // A CIM sint8 that arrives as a byte is reinterpreted as signed. For example, 0xFF becomes
      // -1.
      if (cim == CIM_SINT8) return {std::int64_t{static_cast<signed char>(*static_cast<const BYTE*>(p))}};
      return {std::uint64_t{*static_cast<const BYTE*>(p)}};
    case VT_I2: {
      const SHORT s = *static_cast<const SHORT*>(p);
      // A char16 arrives as a signed 16-bit value and becomes a one-character UTF-8 string.
      if (cim == CIM_CHAR16) {
        const wchar_t c = static_cast<wchar_t>(s);
        return {win::from_wide({&c, 1})};
      }
      // For example, a uint16 of 65535 stored as the SHORT -1 is read back as 65535.
      if (is_unsigned(cim)) return {std::uint64_t{static_cast<USHORT>(s)}};
      return {std::int64_t{s}};
    }
    case VT_UI2: return {std::uint64_t{*static_cast<const USHORT*>(p)}};
    case VT_I4:
    case VT_INT: {
      // Only the CIM type's own width counts: Wine fills the upper half of
      // uint16 array elements with whatever follows them.
      const LONG l = *static_cast<const LONG*>(p);
      switch (cim) {
        case CIM_UINT8: return {std::uint64_t{static_cast<BYTE>(l)}};
        // For example, a LONG of 0x1234FFFF for a uint16 property yields 65535.
        case CIM_UINT16: return {std::uint64_t{static_cast<USHORT>(l)}};
        case CIM_UINT32: return {std::uint64_t{static_cast<ULONG>(l)}};
        case CIM_SINT8: return {std::int64_t{static_cast<signed char>(l)}};
        case CIM_SINT16: return {std::int64_t{static_cast<SHORT>(l)}};
        default: return {std::int64_t{l}};
      }
    }
    case VT_UI4:
    case VT_UINT: return {std::uint64_t{*static_cast<const ULONG*>(p)}};
    case VT_I8: return {std::int64_t{*static_cast<const LONGLONG*>(p)}};
    case VT_UI8: return {std::uint64_t{*static_cast<const ULONGLONG*>(p)}};
    case VT_R4: return {double{*static_cast<const float*>(p)}};
    case VT_R8: return {*static_cast<const double*>(p)};
    // Any value other than VARIANT_FALSE counts as true.
    case VT_BOOL: return {*static_cast<const VARIANT_BOOL*>(p) != VARIANT_FALSE};
    // A VARIANT element inside an array is unwrapped with the same CIM type.
    case VT_VARIANT: return from_variant(*static_cast<const VARIANT*>(p), cim);
    default: return {};  // embedded objects and the like
  }
}

Value from_array(const SAFEARRAY* sa, VARTYPE vt, CIMTYPE cim) {
  // Only one-dimensional arrays are read. A null or multi-dimensional array gives an empty Value.
  if (sa == nullptr || SafeArrayGetDim(const_cast<SAFEARRAY*>(sa)) != 1) return {};
  auto* array = const_cast<SAFEARRAY*>(sa);
  LONG lower = 0, upper = -1;
  // The bounds are inclusive. Lower 0 and upper 2 give three elements, and an empty array has
  // upper one below lower.
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return {};
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return {};
  // Elements are stepped by the array's own element size, not by vt. For a VARIANT array, each
  // step covers a whole VARIANT.
  const UINT size = SafeArrayGetElemsize(array);
  Array items;
  for (LONG i = 0; i <= upper - lower; ++i)
    items.push_back(from_element(vt, static_cast<const BYTE*>(data) + static_cast<std::size_t>(i) * size, cim));
  // from_element copies each value out, so items holds no pointer into the array once it is
  // unlocked.
  SafeArrayUnaccessData(array);
  return {std::move(items)};
}

Value from_variant(const VARIANT& var, CIMTYPE cim) {
  const VARTYPE vt = V_VT(&var);
  if (vt & VT_ARRAY) {
    // A by-reference array is reached through one more pointer.
    const SAFEARRAY* sa = (vt & VT_BYREF) ? *V_ARRAYREF(&var) : V_ARRAY(&var);
    // The array's own element type describes its memory.
    VARTYPE element = vt & VT_TYPEMASK;
    // When the array reports its own element type, that type replaces the one taken from the
    // VARIANT.
    if (sa != nullptr) SafeArrayGetVartype(const_cast<SAFEARRAY*>(sa), &element);
    // The array flag is cleared, so each element is converted as a single value of the CIM type.
    return from_array(sa, element, cim & ~CIM_FLAG_ARRAY);
  }
  if (vt == VT_EMPTY || vt == VT_NULL) return {};
  // V_I8's address is the start of the VARIANT's payload, which lets from_element read any type
  // there according to vt.
  return from_element(vt, &V_I8(&var), cim);
}

Row read_row(IWbemClassObject* object, const std::optional<std::vector<std::string>>& selected) {
  Row row;
  Variant var;
  CIMTYPE cim = 0;
  // Selected names are fetched one by one, in the query's order. A name the object lacks is
  // skipped instead of failing the row.
  if (selected) {
    for (const std::string& name : *selected) {
      const std::wstring wname = win::to_wide(name);
      if (FAILED(object->Get(wname.c_str(), 0, var.put(), &cim, nullptr))) continue;
      row.values.emplace_back(name, from_variant(var.get(), cim));
    }
    return row;
  }
  // Without a selection, every non-system property is enumerated. A failed start gives an empty
  // row.
  if (FAILED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) return row;
  BSTR name = nullptr;
  // Anything other than WBEM_S_NO_ERROR ends the loop, including the end of the properties. Each
  // returned name is a BSTR that this loop has to free.
  while (object->Next(0, &name, var.put(), &cim, nullptr) == WBEM_S_NO_ERROR) {
    row.values.emplace_back(win::from_wide({name, SysStringLen(name)}), from_variant(var.get(), cim));
    SysFreeString(name);
    name = nullptr;
  }
  object->EndEnumeration();
  return row;
}

}  // namespace

Result<std::vector<Row>> query_blocking(std::string_view name_space, std::string_view wql,
                                        std::chrono::steady_clock::time_point deadline) {
  // COM is set up on the blocking pool's threads.
  init_process_security();

  ComRef<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.put()));
  if (FAILED(hr)) return Error("cannot create the WMI locator: " + hresult_text(hr));

  std::string path(name_space);
  // Forward slashes are accepted, so "root/cimv2" becomes "root\cimv2".
  std::replace(path.begin(), path.end(), '/', '\\');
  const Bstr resource(path);
  ComRef<IWbemServices> services;
  // WBEM_FLAG_CONNECT_USE_MAX_WAIT keeps the connect from waiting without limit.
  hr = locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                              nullptr, services.put());
  if (FAILED(hr)) return Error("cannot connect: " + hresult_text(hr));
  // In-process providers (Wine's) have no proxy to set; WMI then runs as us anyway.
  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  const Bstr language("WQL");
  const Bstr statement(wql);
  ComRef<IEnumWbemClassObject> rows;
  // The call returns before any rows are ready. The rows are then read once, in order, by the loop
  // below under the deadline.
  hr = services->ExecQuery(language.get(), statement.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, rows.put());
  // Windows refuses an unknown class where Wine answers with no rows; both
  // mean that the machine has no such objects.
  if (hr == WBEM_E_INVALID_CLASS) return std::vector<Row>{};
  if (FAILED(hr)) return Error("cannot run the query: " + hresult_text(hr));

  // Derived from the WQL text. When it gives no list, read_row reads every property.
  const auto selected = selected_properties(wql);
  std::vector<Row> result;
  for (;;) {
    // The time left is recomputed before each row, so the deadline bounds the whole read, not each
    // row separately.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timed out while reading the rows");
    ComRef<IWbemClassObject> object;
    ULONG returned = 0;
    // Next takes a LONG of milliseconds, so the remaining time is capped at 0x7fffffff. For
    // example, with 3 s left it waits at most 3000 ms for one object.
    hr = rows->Next(static_cast<LONG>(std::min<long long>(left.count(), 0x7fffffff)), 1, object.put(), &returned);
    if (hr == WBEM_S_TIMEDOUT) return Error("timed out while reading the rows");
    // An unknown class reported while reading is treated like one refused by ExecQuery: as no
    // rows.
    if (hr == WBEM_E_INVALID_CLASS) return std::vector<Row>{};
    if (FAILED(hr)) return Error("cannot read the rows: " + hresult_text(hr));
    // Success with no object returned means the enumeration has finished.
    if (returned == 0) break;
    result.push_back(read_row(object.get(), selected));
  }
  return result;
}

}  // namespace kestrum::platform::wmi::internal
