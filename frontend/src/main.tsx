import { render } from 'preact';
import { SetupWizard } from './wizard/SetupWizard';
import './styles.css';

render(<SetupWizard />, document.getElementById('root')!);
