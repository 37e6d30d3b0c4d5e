// Test program for the private file of the Win32 layer (the release builder's signing key),
// cross-compiled with mingw-w64 and run under wine by scripts/test-wine: the file holds its
// content, its access list is protected and grants access to its owner alone, and an existing
// file is never replaced. Ends with "N passed, M failed"; exit code 0 only when all passed.

#include "WineCheck.h"
#include "platform/platform.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdio>
#include <string>

namespace {

// The file's access list: whether it is protected from inheritance and its entries' count, and
// whether the only entry allows everything to the file's owner.
struct Access
{
    bool read = false;
    bool isProtected = false;
    DWORD entries = 0;
    bool ownerOnly = false;
};

Access accessOf(const std::wstring& path)
{
    Access access;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return access;
    access.read = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision))
        access.isProtected = (control & SE_DACL_PROTECTED) != 0;
    if (dacl) {
        access.entries = dacl->AceCount;
        void* entry = nullptr;
        if (dacl->AceCount == 1 && GetAce(dacl, 0, &entry)) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            // "OW" (owner rights) or the owner's own SID, with all file access.
            SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
            PSID ownerRights = nullptr;
            AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0, &ownerRights);
            const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            access.ownerOnly = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                               (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
                               ((ownerRights && EqualSid(sid, ownerRights)) || (owner && EqualSid(sid, owner)));
            if (ownerRights)
                FreeSid(ownerRights);
        }
    }
    LocalFree(descriptor);
    return access;
}

} // namespace

int main()
{
    using WineCheck::check;
    const std::string name = "key \xc3\xa9t\xc3\xa9.pem"; // "key été.pem"
    const std::wstring wide = L"key \u00e9t\u00e9.pem";
    DeleteFileW(wide.c_str());

    bool exists = true;
    std::string error;
    check(Platform::createPrivateFile(name, "secret\n", exists, error) && !exists,
          "createPrivateFile creates the file under its UTF-8 name (" + error + ")");
    check(WineCheck::readAndClose(Platform::openFile(name, "rb")) == "secret\n", "the file holds the content");
    const Access access = accessOf(wide);
    check(access.read, "the file's access list can be read");
    // wine keeps no access list on a file: it reports one made from the file's Unix mode.
    using Version = const char*(CDECL*)();
    const auto wineVersion = reinterpret_cast<Version>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version")));
    if (wineVersion) {
        std::printf("SKIP: the access list under wine %s, which stores none on a file and reports one made from "
                    "its Unix mode\n",
                    wineVersion());
    } else {
        check(access.isProtected, "the access list inherits nothing from the folder");
        check(access.entries == 1 && access.ownerOnly,
              "the only entry grants all access to the owner (" + std::to_string(access.entries) + " entries)");
    }

    error.clear();
    check(!Platform::createPrivateFile(name, "another\n", exists, error) && exists && !error.empty(),
          "an existing file is refused and said to exist (" + error + ")");
    check(WineCheck::readAndClose(Platform::openFile(name, "rb")) == "secret\n", "and it keeps its content");

    check(!Platform::createPrivateFile("missing folder/key.pem", "x", exists, error) && !exists,
          "a file in a missing folder fails without existing (" + error + ")");
    DeleteFileW(wide.c_str());
    return WineCheck::summary();
}
