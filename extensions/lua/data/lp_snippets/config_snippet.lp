<% -- The answer to the configuration pages' partial requests (a sub-content, an extension's state, a
   -- certificate or diagnostics upload); the pages render their content around it. %>
<div class="config-snippet" data-domain="{{ env.CURRENT_DOMAIN or "" }}"></div>
