if application "Safari" is running then
    tell application "Safari"
        try
            return URL of current tab of front window
        on error
            return "ERR"
        end try
    end tell
else
    return "NOT_RUNNING"
end if