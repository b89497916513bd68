# Sets the rights as on Linux: the importer's account alone (with SYSTEM and the administrators) reads the
# configuration and writes the state; it moves files in the work folder; the dropper (the back office's
# account or group) adds files to the work folder and nothing else. Run as an administrator; the
# installer runs it through install.ps1. Creates the folders that are missing.
#   .\set-rights.ps1 -Account importmivo -Dropper MIVO\mivo-export -WorkDir D:\ZEK
param(
  [string]$Account = "importmivo",
  [string]$Dropper = "",
  [string]$WorkDir = "D:\ZEK",
  [string]$DataDir = (Join-Path $env:ProgramData "ImportMivo")
)
$ErrorActionPreference = "Stop"

function Invoke-Icacls([string[]]$Arguments) {
  & icacls.exe @Arguments | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "icacls $($Arguments -join ' ') failed ($LASTEXITCODE)" }
}

# SYSTEM and the administrators, by their well-known SIDs (their names differ by language).
$owners = @("*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F")

# The configuration and the state: the importer changes the state, reads the configuration, and no one
# else but SYSTEM and the administrators sees either.
New-Item -ItemType Directory -Force -Path $DataDir | Out-Null
Invoke-Icacls (@($DataDir, "/inheritance:r", "/grant:r") + $owners + @("${Account}:(OI)(CI)M"))
Get-ChildItem -Path $DataDir -Filter "importmivo.conf" -Recurse | ForEach-Object {
  Invoke-Icacls @($_.FullName, "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F", "${Account}:R")
}

# The work folder and its three sub-folders: the importer reads, moves and deletes there.
foreach ($sub in @("", "FisiereTransferate", "FisiereNetratate", "FisiereCuEroare")) {
  New-Item -ItemType Directory -Force -Path (Join-Path $WorkDir $sub) | Out-Null
}
Invoke-Icacls (@($WorkDir, "/inheritance:r", "/grant:r") + $owners + @("${Account}:(OI)(CI)M"))
if ($Dropper -ne "") {
  # The work folder itself only (no inheritance to its sub-folders): list it and add files; the files
  # the dropper makes are its own to write until the importer moves them.
  Invoke-Icacls @($WorkDir, "/grant", "${Dropper}:(RD,WD,AD,REA,RA,X,S)", "/grant", "*S-1-3-0:(OI)(IO)M")
}
Write-Output "Drepturile sunt puse: $DataDir, $WorkDir (importatorul $Account$(if ($Dropper) { ", cel care aduce fisierele $Dropper" }))."
