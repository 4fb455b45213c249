// The entry of the console and of the mobile page (both load it): administrators only.
import { startAdminPage } from '/ui/view.js';
import { startConsole } from '/app.js';

startAdminPage('/agent', startConsole);
