if application "Google Chrome" is running then
    tell application "Google Chrome"
        try
            return URL of active tab of front window
        on error
            return "ERR"
        end try
    end tell
else
    return "NOT_RUNNING"
end if