# Registers the service mode (importmivo --watch 300) as a Windows service under the importer's local
# account: started with Windows, stopped within the run's grace (the files in flight finish, then the
# stop is forced), restarted 30 s after a failure (the failure actions apply to an exit status other than
# 0 too; 64 and 78, a bad command line or configuration, are for the administrator to fix). Run as an
# administrator; install.ps1 -Service runs it.
#   .\install-service.ps1 -Account importmivo -Password (Read-Host -AsSecureString)
param(
  [Parameter(Mandatory = $true)][string]$Account,
  [Parameter(Mandatory = $true)][SecureString]$Password,
  [string]$Instance = "",
  [int]$Interval = 300,
  [string]$InstallDir = (Split-Path -Parent $PSScriptRoot),
  [string]$DataDir = (Join-Path $env:ProgramData "ImportMivo")
)
$ErrorActionPreference = "Stop"

$exe = Join-Path $InstallDir "bin\importmivo.exe"
$name = if ($Instance) { "ImportMivo`$$Instance" } else { "ImportMivo" }
$config = if ($Instance) { Join-Path $DataDir "$Instance\importmivo.conf" } else { Join-Path $DataDir "importmivo.conf" }
$binary = "`"$exe`" --watch $Interval --config `"$config`"" + $(if ($Instance) { " --instance $Instance" } else { "" })
$account = if ($Account -match "\\") { $Account } else { ".\$Account" }
$credential = New-Object System.Management.Automation.PSCredential($account, $Password)

if (Get-Service -Name $name -ErrorAction SilentlyContinue) {
  Stop-Service -Name $name
  & sc.exe delete $name | Out-Null
}
New-Service -Name $name -BinaryPathName $binary -DisplayName "ImportMivo $Instance".Trim() -StartupType Automatic `
  -Credential $credential -Description "Importa documentele XML Mivo in baza de date contabila" | Out-Null
# Restart 30 s after a failure, every time; the count starts again after a day without one.
& sc.exe failure $name reset= 86400 actions= restart/30000/restart/30000/restart/30000 | Out-Null
& sc.exe failureflag $name 1 | Out-Null
# The right to log on as a service, which the service control manager does not give by itself.
$export = Join-Path $env:TEMP "importmivo-rights.inf"
$sid = (New-Object System.Security.Principal.NTAccount($account)).Translate([System.Security.Principal.SecurityIdentifier]).Value
& secedit.exe /export /areas USER_RIGHTS /cfg $export | Out-Null
$lines = Get-Content $export
$line = $lines | Where-Object { $_ -like "SeServiceLogonRight*" }
if (-not $line) {
  $lines += "SeServiceLogonRight = *$sid"
} elseif ($line -notmatch [regex]::Escape($sid)) {
  $lines = $lines -replace "^SeServiceLogonRight = (.*)$", "SeServiceLogonRight = `$1,*$sid"
}
Set-Content -Path $export -Value $lines -Encoding Unicode
& secedit.exe /configure /db (Join-Path $env:TEMP "importmivo-rights.sdb") /cfg $export /areas USER_RIGHTS | Out-Null
Remove-Item $export, (Join-Path $env:TEMP "importmivo-rights.sdb") -ErrorAction SilentlyContinue
Start-Service -Name $name
Write-Output "Serviciul $name ruleaza $binary ca $account."
