; An ordinary NSIS installer of the benchmark archive's files, for the
; install benchmark: one progress page that closes itself when done.
;   makensis -DFILES=<unpacked archive> -DOUTFILE=<installer.exe> installer.nsi
; Run it as "installer.exe /D=<Windows path>"; without /S so that the page
; and its progress bar are drawn, as a player would see them.
Unicode true
Target amd64-unicode
; Not solid: each file deflated on its own, as the archive's entries are.
SetCompressor zlib

Name "Quillmarsh"
OutFile "${OUTFILE}"
InstallDir "$EXEDIR\QMSH"
RequestExecutionLevel user
AutoCloseWindow true

Page instfiles

Section
    SetOutPath "$INSTDIR"
    File /r "${FILES}/*"
SectionEnd
