; The Windows installer "Mosslark-Setup.exe": puts the first-install folder (the launcher
; "Mosslark.exe" alone) into a per-user folder, with Start-menu and desktop shortcuts and an
; uninstaller. The launcher then installs the product itself at its first start and keeps it up
; to date, which is why the folder must be the user's own: no administrator is needed to install,
; and none to let the launcher replace files there, itself included.
;
; Made by scripts/package-windows:
;   makensis -DLAUNCHER_EXE=... -DOUTFILE=... -DVERSION=1.2.3 -DICON=... [-DSIGN_COMMAND=...] Mosslark.nsi
; SIGN_COMMAND, when given, is run on the uninstaller and on the finished installer with the
; file's path in place of %1 (Authenticode signing).
;
; Silent use: "Mosslark-Setup.exe /S [/D=FOLDER]" installs without a window (/D last, unquoted);
; "uninstall.exe /S" removes the launcher's files and keeps the product's, "/S /PURGE" removes
; the product's as well.

Unicode true
; The launcher is a 64-bit program, so the installer is one as well (and runs under a 64-bit-only wine).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!ifndef LAUNCHER_EXE | OUTFILE | VERSION | ICON
    !error "define LAUNCHER_EXE, OUTFILE, VERSION and ICON (scripts/package-windows does)"
!endif

!define PRODUCT "Mosslark"
!define PUBLISHER "Mosslark"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SETTINGS_KEY "Software\${PRODUCT}"
; The launcher's single-instance guard: a named mutex that a running launcher holds.
!define GUARD_MUTEX "fortest_abc123"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The per-user program folder (FOLDERID_UserProgramFiles): writable by its user alone.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${SETTINGS_KEY}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_COMMAND
    !finalize '${SIGN_COMMAND} "%1"' = 0
    !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE checkInstallFolderPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\Mosslark.exe"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one for every user whose language is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString launcherRunning ${LANG_ENGLISH} "Mosslark is running. Close it, then choose Retry."
LangString launcherRunning ${LANG_SIMPCHINESE} "Mosslark 正在运行。请先关闭它，然后选择“重试”。"
LangString folderTaken ${LANG_ENGLISH} "$INSTDIR is not empty and holds no Mosslark installation.$\r$\n$\r$\nChoose an empty or a new folder: Mosslark installs its files there and its uninstaller may remove the folder."
LangString folderTaken ${LANG_SIMPCHINESE} "$INSTDIR 不是空文件夹，其中也没有 Mosslark。$\r$\n$\r$\n请选择一个空的或新的文件夹：Mosslark 会把文件安装在其中，卸载程序可能会删除该文件夹。"
LangString keptLauncher ${LANG_ENGLISH} "Kept the launcher that updates installed in $INSTDIR"
LangString keptLauncher ${LANG_SIMPCHINESE} "保留 $INSTDIR 中由更新安装的启动器"
LangString removeProduct ${LANG_ENGLISH} "The launcher has been removed.$\r$\n$\r$\nAlso remove the Mosslark program files it installed in $INSTDIR?$\r$\n$\r$\nChoose No to keep them, for example to reinstall later without downloading them again."
LangString removeProduct ${LANG_SIMPCHINESE} "启动器已删除。$\r$\n$\r$\n是否同时删除它在 $INSTDIR 中安装的 Mosslark 程序文件？$\r$\n$\r$\n选择“否”将保留这些文件，例如以便以后重新安装时无需再次下载。"

; The launcher's own files in an installation: never part of a release (the publisher's guide
; lists them). The product's files are all the others.
!macro removeLauncherFiles
    Delete "$INSTDIR\Mosslark.exe"
    Delete "$INSTDIR\Mosslark.mem.exe"
    Delete "$INSTDIR\qconfig.ini"
    Delete "$INSTDIR\auto_update_log.txt"
    Delete "$INSTDIR\log.txt"
    Delete "$INSTDIR\update.lock"
    Delete "$INSTDIR\version.txt.new"
    Delete "$INSTDIR\deletefile.list"
    Delete "$INSTDIR\config\config.new.txt"
    RMDir "$INSTDIR\config"
    RMDir /r "$INSTDIR\caches"
    Delete "$INSTDIR\${UNINSTALLER}"
!macroend

; Waits until no launcher runs in this session: an installer must not write, nor an uninstaller
; remove, files that a running launcher is updating. Silent runs give up at once (exit code 2).
!macro waitForLauncherToEnd prefix
    Function ${prefix}waitForLauncherToEnd
        check:
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${GUARD_MUTEX}") p .r0'
        ${If} $0 P= 0
            Return
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(launcherRunning)" /SD IDCANCEL IDRETRY check
        SetErrorLevel 2
        Quit
    FunctionEnd
!macroend
!insertmacro waitForLauncherToEnd ""
!insertmacro waitForLauncherToEnd "un."

; Sets $0 to 1 when $INSTDIR may take the launcher: a folder that does not exist, an empty one,
; or an installation of Mosslark. Anything else is refused, so that removing the folder on
; uninstall can never take other files with it.
Function checkInstallFolder
    StrCpy $0 1
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
        Return
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\Mosslark.exe"
    ${OrIf} ${FileExists} "$INSTDIR\version.txt"
        Return
    ${EndIf}
    ${DirState} "$INSTDIR" $1
    ${If} $1 = 1
        StrCpy $0 0
    ${EndIf}
FunctionEnd

Function checkInstallFolderPage
    Call checkInstallFolder
    ${If} $0 = 0
        MessageBox MB_OK|MB_ICONEXCLAMATION "$(folderTaken)"
        Abort
    ${EndIf}
FunctionEnd

Function .onInit
    Call waitForLauncherToEnd
FunctionEnd

Section "Mosslark"
    ; The directory page checks the folder too; a silent run with /D= gets here without it.
    Call checkInstallFolder
    ${If} $0 = 0
        DetailPrint "$(folderTaken)"
        SetErrorLevel 2
        Abort
    ${EndIf}
    SetOutPath "$INSTDIR"
    ; Where updates already run, the launcher in the folder is the release's own, which may be
    ; newer than this installer's: keep it.
    ${If} ${FileExists} "$INSTDIR\version.txt"
    ${AndIf} ${FileExists} "$INSTDIR\Mosslark.exe"
        DetailPrint "$(keptLauncher)"
    ${Else}
        File "/oname=Mosslark.exe" "${LAUNCHER_EXE}"
    ${EndIf}
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    ; The shortcuts start in the installation, the launcher's own folder.
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Mosslark.exe" "" "$INSTDIR\Mosslark.exe" 0
    CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\Mosslark.exe" "" "$INSTDIR\Mosslark.exe" 0

    WriteRegStr HKCU "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Mosslark.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
    Call un.waitForLauncherToEnd
FunctionEnd

Section "Uninstall"
    !insertmacro removeLauncherFiles
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$DESKTOP\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "${SETTINGS_KEY}"

    ; Whatever is left came with the updates: the product's files and its version.txt.
    ${DirState} "$INSTDIR" $1
    ${If} $1 = 1
        ${GetParameters} $2
        ClearErrors
        ${GetOptions} $2 "/PURGE" $3
        ${If} ${Errors}
            MessageBox MB_YESNO|MB_ICONQUESTION "$(removeProduct)" /SD IDNO IDNO keepProduct
        ${EndIf}
        ; The installer took only an empty folder or a Mosslark installation: it is the product's.
        RMDir /r "$INSTDIR"
        keepProduct:
    ${EndIf}
    RMDir "$INSTDIR"
SectionEnd
