# Undoes install.ps1 before the files go (the MSI runs it on removal): the scheduled tasks and the services
# of ImportMivo, and its event source. The configuration, the state and the work folder stay, and so does
# the importer's account (its files there are its own); remove them by hand if they are no longer wanted.
$ErrorActionPreference = "Continue"
Get-ScheduledTask -TaskPath "\ImportMivo\" -ErrorAction SilentlyContinue | Unregister-ScheduledTask -Confirm:$false
Get-Service -Name "ImportMivo*" -ErrorAction SilentlyContinue | ForEach-Object {
  Stop-Service -Name $_.Name -ErrorAction SilentlyContinue
  & sc.exe delete $_.Name | Out-Null
}
Remove-Item -Path "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\ImportMivo" -Recurse `
  -ErrorAction SilentlyContinue
Write-Output "ImportMivo: sarcinile si serviciile sunt sterse; configurarea si starea din $env:ProgramData\ImportMivo raman."
