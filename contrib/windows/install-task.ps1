# Schedules the importer like the Linux timer: a run every five minutes under the importer's own local
# account, never two at once (a run still going when the next is due makes the Task Scheduler skip the
# new one; the program's own lock stops a second all the same). Run as an administrator; the installer
# runs it through install.ps1. One task per configuration: -Instance names another company's.
#   .\install-task.ps1 -Account importmivo -Password (Read-Host -AsSecureString)
param(
  [Parameter(Mandatory = $true)][string]$Account,
  [Parameter(Mandatory = $true)][SecureString]$Password,
  [string]$Instance = "",
  [string]$InstallDir = (Split-Path -Parent $PSScriptRoot),
  [string]$DataDir = (Join-Path $env:ProgramData "ImportMivo")
)
$ErrorActionPreference = "Stop"

$exe = Join-Path $InstallDir "bin\importmivo.exe"
$name = if ($Instance) { "ImportMivo $Instance" } else { "ImportMivo" }
$config = if ($Instance) { Join-Path $DataDir "$Instance\importmivo.conf" } else { Join-Path $DataDir "importmivo.conf" }
$arguments = "--config `"$config`"" + $(if ($Instance) { " --instance $Instance" } else { "" })

$action = New-ScheduledTaskAction -Execute $exe -Argument $arguments -WorkingDirectory $DataDir
# Every five minutes from now on, for ever.
$trigger = New-ScheduledTaskTrigger -Once -At (Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5)
$settings = New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew -StartWhenAvailable `
  -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Hours 1)
$plain = [Runtime.InteropServices.Marshal]::PtrToStringUni(
  [Runtime.InteropServices.Marshal]::SecureStringToGlobalAllocUnicode($Password))
# A task with a stored password runs whether anyone is logged on or not; the Task Scheduler grants the
# account the right to log on as a batch job.
Register-ScheduledTask -TaskName $name -TaskPath "\ImportMivo\" -Action $action -Trigger $trigger -Settings $settings `
  -User $Account -Password $plain -RunLevel Limited -Force | Out-Null
Write-Output "Sarcina \ImportMivo\$name ruleaza $exe $arguments la fiecare 5 minute, ca $Account."
