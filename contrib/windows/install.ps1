# The installation's set-up, run by the MSI once its files are in place (as SYSTEM) or by an
# administrator after unpacking the zip: the importer's local account (made if missing, with a new random
# password that only the task or the service keeps), the event source of the Event Log, the folders and
# their rights (set-rights.ps1), and either the scheduled task (install-task.ps1, the default) or the
# service (install-service.ps1, with -Service). Run again after changing -WorkDir or -Dropper.
#   .\install.ps1 [-Service] [-WorkDir D:\ZEK] [-Dropper ACCOUNT] [-Account importmivo] [-Instance NAME]
param(
  [switch]$Service,
  [int]$ServiceMode = 0,  # the MSI's SERVICE=1
  [string]$Account = "importmivo",
  [string]$Dropper = "",
  [string]$WorkDir = "D:\ZEK",
  [string]$Instance = "",
  [string]$InstallDir = (Split-Path -Parent $PSScriptRoot),
  [string]$DataDir = (Join-Path $env:ProgramData "ImportMivo")
)
$ErrorActionPreference = "Stop"
$Dropper = $Dropper.Trim()
$Service = $Service -or $ServiceMode -eq 1

# The account: local, its password never told to anyone.
$bytes = New-Object byte[] 24
[Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($bytes)
$password = ConvertTo-SecureString ([Convert]::ToBase64String($bytes) + "aA1!") -AsPlainText -Force
if (Get-LocalUser -Name $Account -ErrorAction SilentlyContinue) {
  Set-LocalUser -Name $Account -Password $password
} else {
  New-LocalUser -Name $Account -Password $password -PasswordNeverExpires -UserMayNotChangePassword `
    -AccountNeverExpires -Description "ImportMivo: importa documentele Mivo" | Out-Null
}

# The event source, with the program as its message file (the zip has no MSI to register it).
$source = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\ImportMivo"
New-Item -Path $source -Force | Out-Null
Set-ItemProperty -Path $source -Name EventMessageFile -Value (Join-Path $InstallDir "bin\importmivo.exe")
Set-ItemProperty -Path $source -Name TypesSupported -Value 7 -Type DWord

# The configuration of an instance: the sample, in a folder of its own.
$configDir = if ($Instance) { Join-Path $DataDir $Instance } else { $DataDir }
New-Item -ItemType Directory -Force -Path $configDir | Out-Null
$config = Join-Path $configDir "importmivo.conf"
if (-not (Test-Path $config)) {
  Copy-Item (Join-Path $InstallDir "config\importmivo.conf") $config
  (Get-Content $config) -replace "^work-dir = .*$", "work-dir = $WorkDir\" -replace "C:\\ProgramData\\ImportMivo", $configDir |
    Set-Content -Path $config -Encoding UTF8
}

& (Join-Path $PSScriptRoot "set-rights.ps1") -Account $Account -Dropper $Dropper -WorkDir $WorkDir -DataDir $DataDir
if ($Service) {
  & (Join-Path $PSScriptRoot "install-service.ps1") -Account $Account -Password $password -Instance $Instance `
    -InstallDir $InstallDir -DataDir $DataDir
} else {
  & (Join-Path $PSScriptRoot "install-task.ps1") -Account $Account -Password $password -Instance $Instance `
    -InstallDir $InstallDir -DataDir $DataDir
}
