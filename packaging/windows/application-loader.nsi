; The Windows installer, built on Linux with Debian's makensis by scripts/build-windows.sh:
;   makensis -DVERSION=1.00 -DPACKAGE_DIR=<the zip's folder> -DICON=<.ico> -DOUTFILE=<setup.exe>
;            application-loader.nsi
; Installs for everyone in Program Files (administrator rights), with Start menu entries for the
; window and the guide, "Open with" for .hex and .ihex, the command-line loader in the user's
; PATH on request (component or /PATH), and an uninstaller in Apps & features. /S installs and
; removes without a window; /D=FOLDER (last, unquoted) sets the folder.

Unicode true
; The 64-bit stub: the programs are 64-bit, and so are Program Files and the registry it writes.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include Sections.nsh
!include WinMessages.nsh

!define PRODUCT "MIRELTA Application Loader"
!define PUBLISHER "MIRELTA"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define PROGID "Mirelta.ApplicationLoader.hex"
!define APP_KEY "Software\Classes\Applications\application-loader.exe"
; The window's own settings (the last folder); see ChosenFile.h.
!define SETTINGS_KEY "Software\MIRELTA\Application Loader"
!define SETTINGS_PARENT "Software\MIRELTA"
!define START_MENU "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 the ${PRODUCT} developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
; No "Run" box on the last page: started from here the window would run with the installer's
; administrator rights, and Windows keeps Explorer from dropping files on such a window.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

${StrLoc}
${UnStrRep}

Section "${PRODUCT}" SectionProgram
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${PACKAGE_DIR}\application-loader.exe"
  File "${PACKAGE_DIR}\application-loader-cli.exe"
  File "${PACKAGE_DIR}\application-loader.chm"
  File "${PACKAGE_DIR}\sample.hex"
  SetOutPath "$INSTDIR\profiles"
  File "${PACKAGE_DIR}\profiles\*.json"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${START_MENU}"
  CreateShortcut "${START_MENU}\${PRODUCT}.lnk" "$INSTDIR\application-loader.exe" "" \
    "$INSTDIR\application-loader.exe" 0 SW_SHOWNORMAL "" "Loads an application image into a MIRELTA device"
  CreateShortcut "${START_MENU}\${PRODUCT} Help.lnk" "$INSTDIR\application-loader.chm"

  ; "Open with" for HEX files, without taking the double click from the program that has it.
  WriteRegStr HKLM "Software\Classes\${PROGID}" "" "Intel HEX file"
  WriteRegStr HKLM "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\application-loader.exe,0"
  WriteRegStr HKLM "Software\Classes\${PROGID}\shell\open\command" "" \
    '"$INSTDIR\application-loader.exe" "%1"'
  WriteRegStr HKLM "Software\Classes\.hex\OpenWithProgids" "${PROGID}" ""
  WriteRegStr HKLM "Software\Classes\.ihex\OpenWithProgids" "${PROGID}" ""
  WriteRegStr HKLM "${APP_KEY}" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr HKLM "${APP_KEY}\shell\open\command" "" '"$INSTDIR\application-loader.exe" "%1"'
  WriteRegStr HKLM "${APP_KEY}\SupportedTypes" ".hex" ""
  WriteRegStr HKLM "${APP_KEY}\SupportedTypes" ".ihex" ""
  ; SHCNE_ASSOCCHANGED: Explorer reads the associations again.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\application-loader.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The installation folder at the end of the user's PATH, unless it is there already. A PATH
; longer than this installer's strings (NSIS_MAX_STRLEN) is left alone rather than cut short.
Section /o "Command-line loader in PATH" SectionPath
  ClearErrors
  ReadRegStr $0 HKCU "Environment" "Path"
  ${If} ${Errors}
    Call PathValueExists
    Pop $1
    ${If} $1 == 1
      Goto too_long
    ${EndIf}
    StrCpy $0 ""
  ${EndIf}
  ${StrLoc} $1 ";$0;" ";$INSTDIR;" ">"
  ${If} $1 != ""
    DetailPrint "PATH already holds $INSTDIR"
    Return
  ${EndIf}
  ${If} $0 == ""
    StrCpy $1 "$INSTDIR"
  ${Else}
    StrCpy $2 $0 1 -1
    ${If} $2 == ";"
      StrCpy $1 "$0$INSTDIR"
    ${Else}
      StrCpy $1 "$0;$INSTDIR"
    ${EndIf}
  ${EndIf}
  StrLen $2 $1
  IntCmp $2 ${NSIS_MAX_STRLEN} too_long 0 too_long
  WriteRegExpandStr HKCU "Environment" "Path" $1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" 1
  SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
  Return
too_long:
  DetailPrint "Your PATH is too long for this installer: add $INSTDIR to it yourself."
  MessageBox MB_OK|MB_ICONEXCLAMATION \
    "Your PATH is too long for this installer to change safely. Add $INSTDIR to it yourself." /SD IDOK
SectionEnd

; Pushes 1 when HKCU\Environment has a value named Path (in any case), else 0.
Function PathValueExists
  Push $R0
  Push $R1
  Push $R2
  StrCpy $R0 0
  StrCpy $R2 0
  loop:
    ClearErrors
    EnumRegValue $R1 HKCU "Environment" $R0
    IfErrors done
    StrCmp $R1 "" done
    StrCmp $R1 "Path" 0 next  ; StrCmp ignores case
      StrCpy $R2 1
      Goto done
    next:
    IntOp $R0 $R0 + 1
    Goto loop
  done:
  StrCpy $R0 $R2
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function .onInit
  ; /PATH on the command line (silent installs): the PATH component too.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionPath}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ; The PATH entry goes first, while the uninstall key still says whether we added it.
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $0 == 1
    ClearErrors
    ReadRegStr $0 HKCU "Environment" "Path"
    ${IfNot} ${Errors}
      ${UnStrRep} $1 ";$0;" ";$INSTDIR;" ";"
      StrCpy $1 $1 "" 1
      StrCpy $1 $1 -1
      ${If} $1 == ""
        DeleteRegValue HKCU "Environment" "Path"
      ${ElseIf} $1 != $0
        WriteRegExpandStr HKCU "Environment" "Path" $1
      ${EndIf}
      SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}

  Delete "${START_MENU}\${PRODUCT}.lnk"
  Delete "${START_MENU}\${PRODUCT} Help.lnk"
  RMDir "${START_MENU}"

  DeleteRegKey HKLM "Software\Classes\${PROGID}"
  DeleteRegKey HKLM "${APP_KEY}"
  DeleteRegValue HKLM "Software\Classes\.hex\OpenWithProgids" "${PROGID}"
  DeleteRegValue HKLM "Software\Classes\.ihex\OpenWithProgids" "${PROGID}"
  ; The extension keys only when nothing else is left in them: another program's stay.
  DeleteRegKey /ifempty /ifnovalues HKLM "Software\Classes\.hex\OpenWithProgids"
  DeleteRegKey /ifempty /ifnovalues HKLM "Software\Classes\.hex"
  DeleteRegKey /ifempty /ifnovalues HKLM "Software\Classes\.ihex\OpenWithProgids"
  DeleteRegKey /ifempty /ifnovalues HKLM "Software\Classes\.ihex"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

  ; The remembered folder of the user who removes it.
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey /ifempty /ifnovalues HKCU "${SETTINGS_PARENT}"

  Delete "$INSTDIR\application-loader.exe"
  Delete "$INSTDIR\application-loader-cli.exe"
  Delete "$INSTDIR\application-loader.chm"
  Delete "$INSTDIR\sample.hex"
  Delete "$INSTDIR\profiles\*.json"
  RMDir "$INSTDIR\profiles"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
